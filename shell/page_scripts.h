// The page's fixed scripts: the message of a phase, a failure or a
// countdown step, and the bar; the one table of the page's texts is in
// page_scripts.cpp. Scripts are in code page 936, texts UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/install/reporter.h"

namespace zir {

// The page script of a phase ("$('#msg').html('正在安装...')"), a failure, a
// countdown step after either, and the bar; code page 936.
std::string PhaseScript(RunPhase phase, int32_t index = 0, int32_t count = 0);
std::string FailureScript(RunFailure failure);
std::string CountdownScript(const std::string& shownText, int32_t secondsLeft);
std::string ProgressScript(float fraction);

// The text of a phase as the page shows it (the download phase with
// "(i/n)..."), of a failure, and the script that shows a text.
std::string PhaseTextOf(RunPhase phase, int32_t index, int32_t count);
const char* FailureTextUtf8(RunFailure failure);
std::string MessageScript(const std::string& utf8Text);

// " [host:port]" for a base URL: only the host's own characters (a name in
// config.ini never reaches the page's script as anything but text).
std::string ServerNoteUtf8(std::string_view baseUrl);

}  // namespace zir
