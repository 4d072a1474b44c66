// vrem-fake-model-apis: the model APIs of the released agents as a program.
// Prints its base URL on the first line of standard output, writes every
// request it receives as one JSON line to the file named by its argument
// (when given) and serves until standard input closes. Lines on standard
// input change the turn: "tool NAME", "text TEXT", "refuse", "accept".
#include <atomic>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/model_apis.hpp"

int main(int argc, char** argv) {
  vrem::test::FakeModelApis model;
  std::cout << model.url() << std::endl;
  std::atomic<bool> stop{false};
  std::thread writer;
  if (argc > 1) {
    writer = std::thread([&, path = std::string(argv[1])] {
      std::ofstream log(path, std::ios::app);
      std::size_t done = 0;
      while (!stop) {
        auto all = model.requests();
        for (; done < all.size(); ++done) {
          const auto& r = all[done];
          nlohmann::json headers = nlohmann::json::object();
          for (const auto& [k, v] : r.headers) headers[k] = v;
          log << nlohmann::json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}}.dump()
              << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  vrem::test::FakeModelApis::Turn turn;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("tool ")) turn.tool = line.substr(5);
    else if (line.starts_with("text ")) turn.text = line.substr(5);
    else if (line == "refuse") model.refuse_key(true);
    else if (line == "accept") model.refuse_key(false);
    model.turn(turn);
  }
  stop = true;
  if (writer.joinable()) writer.join();
  return 0;
}
