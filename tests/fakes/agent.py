#!/usr/bin/python3 -S
"""A fake command-line agent, installed under the names claude, codex, copilot,
gemini and agy. It appends what it was given (arguments, working folder,
environment, standard input, the files named by its options) as one JSON line
to $VREM_FAKE_AGENT_DIR/log.jsonl and replays the scenario of its name from
$VREM_FAKE_AGENT_DIR/scenario.json (the key "*" applies to every name):

  "stdout", "stderr"   texts written; "{env:NAME}" stands for a variable's value
  "out_file"           text written to the file after "-o" (when it is a path)
  "exit"               exit code (default 0); "signal": a signal number to die by
  "sleep"              seconds to wait before answering
  "big_stdout"         that many bytes of "x" on standard output
  "before_stdin"       that many bytes on standard output before reading input
  "slow_stdin"         read the input in small pieces with pauses
  "no_stdin"           never read the input
  "home_write"         {"file": name, "content": text} written into the
                       session's Gemini folder ($GEMINI_CLI_HOME/.gemini)

As agy, "mcp add ... -- COMMAND ARGS" registers the bridge in
$HOME/.gemini/config/mcp_config.json; a run with "bridge": [messages] starts
the registered command, sends each message as one line, and answers a result
event whose "response" is the JSON list of the bridge's reply lines.
"""
import json
import os
import signal
import subprocess
import sys
import time


def expand(text):
    out = text
    while "{env:" in out:
        start = out.index("{env:")
        end = out.index("}", start)
        name = out[start + 5:end]
        out = out[:start] + os.environ.get(name, "") + out[end + 1:]
    return out


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


def option(args, name):
    for i, a in enumerate(args[:-1]):
        if a == name:
            return args[i + 1]
    return None


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    base = os.environ.get("VREM_FAKE_AGENT_DIR", "")
    scenarios = {}
    if base:
        try:
            with open(os.path.join(base, "scenario.json")) as f:
                scenarios = json.load(f)
        except OSError:
            pass
    sc = dict(scenarios.get("*", {}))
    sc.update(scenarios.get(name, {}))

    if name == "agy" and args[:2] == ["mcp", "add"]:
        home = os.environ["HOME"]
        sep = args.index("--")
        entry = {"command": args[sep + 1], "args": args[sep + 2:]}
        path = os.path.join(home, ".gemini", "config", "mcp_config.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        config = {}
        try:
            with open(path) as f:
                config = json.load(f)
        except (OSError, ValueError):
            pass
        config.setdefault("mcpServers", {})[args[args.index("stdio") + 1]] = entry
        with open(path, "w") as f:
            json.dump(config, f)
        log(base, {"name": name, "argv": args, "cwd": os.getcwd(), "stdin": None, "env": dict(os.environ)})
        sys.stdout.write(sc.get("mcp_add_stdout", ""))
        sys.stderr.write(sc.get("mcp_add_stderr", ""))
        sys.exit(sc.get("mcp_add_exit", 0))

    if sc.get("before_stdin"):
        sys.stdout.write("y" * sc["before_stdin"])
        sys.stdout.flush()
    stdin = ""
    if not sc.get("no_stdin"):
        data = b""
        if sc.get("slow_stdin"):
            while True:
                piece = sys.stdin.buffer.read1(4096)
                if not piece:
                    break
                data += piece
                time.sleep(0.001)
        else:
            data = sys.stdin.buffer.read()
        stdin = data.decode("utf-8", "replace")

    record = {"name": name, "pid": os.getpid(), "argv": args, "cwd": os.getcwd(), "env": dict(os.environ),
              "stdin": stdin}
    config = option(args, "--mcp-config")
    if config is not None:
        record["mcp_config_path"] = config
        record["mcp_config"] = read_text(config)
        try:
            record["mcp_config_mode"] = oct(os.stat(config).st_mode & 0o777)
        except OSError:
            pass
    policy = option(args, "--policy")
    if policy is not None:
        record["policy"] = read_text(policy)
    settings = os.environ.get("GEMINI_CLI_SYSTEM_SETTINGS_PATH")
    if settings:
        record["system_settings"] = read_text(settings)
    gemini_home = os.environ.get("GEMINI_CLI_HOME")
    if gemini_home and name == "gemini":
        folder = os.path.join(gemini_home, ".gemini")
        record["gemini_files"] = {f: read_text(os.path.join(folder, f)) for f in sorted(os.listdir(folder))}
        write = sc.get("home_write")
        if write:
            with open(os.path.join(folder, write["file"]), "w") as f:
                f.write(write["content"])

    replies = None
    if name == "agy" and "bridge" in sc:
        replies = run_bridge(sc["bridge"])
        record["bridge_replies"] = replies
    log(base, record)

    if sc.get("sleep"):
        time.sleep(sc["sleep"])
    out = option(args, "-o")
    if "out_file" in sc and out and "/" in out:
        with open(out, "w") as f:
            f.write(expand(sc["out_file"]))
    if sc.get("big_stdout"):
        chunk = "x" * 65536
        left = sc["big_stdout"]
        while left > 0:
            sys.stdout.write(chunk[:left])
            left -= len(chunk)
    if replies is not None:
        result = {"status": "SUCCESS", "response": json.dumps(replies), "conversation_id": sc.get("conversation_id", "")}
        sys.stdout.write(json.dumps({"event": "result", "result": result}) + "\n")
    sys.stdout.write(expand(sc.get("stdout", "")))
    sys.stdout.flush()
    sys.stderr.write(expand(sc.get("stderr", "")))
    sys.stderr.flush()
    if sc.get("signal"):
        os.kill(os.getpid(), sc["signal"])
        time.sleep(5)
    sys.exit(sc.get("exit", 0))


def run_bridge(messages):
    with open(os.path.join(os.environ["HOME"], ".gemini", "config", "mcp_config.json")) as f:
        entry = json.load(f)["mcpServers"]["vrem-api"]
    child = subprocess.Popen([entry["command"]] + entry["args"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    replies = []
    for m in messages:
        child.stdin.write((json.dumps(m) + "\n").encode())
        child.stdin.flush()
        if isinstance(m, dict) and "id" in m:
            replies.append(json.loads(child.stdout.readline()))
    child.stdin.close()
    child.wait()
    return replies


def log(base, record):
    if not base:
        return
    with open(os.path.join(base, "log.jsonl"), "a") as f:
        f.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
