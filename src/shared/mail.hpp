#pragma once
// Every record of the mail area, with the server presets.
#include "shared/mail_account.hpp"
#include "shared/mail_assistant.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"
#include "shared/presets.hpp"
