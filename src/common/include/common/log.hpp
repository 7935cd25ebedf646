// Logging: one line per event on stdout, flushed at once, and the forms
// outside text takes inside a line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velnor {

void log_line(std::string_view line);
// Whether any byte is a control character (below 0x20, or 0x7F).
bool holds_control_character(std::string_view text);
// Outside text (service answers, reader names, transport errors) as it may
// appear inside a log line: control characters and bytes that are not UTF-8
// become \xHH; C1 controls, U+2028, U+2029 and the bidi controls
// (U+202A-U+202E, U+2066-U+2069) become \uXXXX. So one event stays one line
// for every log reader, reads in its own order, and no text can forge another.
std::string log_text(std::string_view text);
// Text with the credential of every "scheme://user:password@host" taken
// out, as "scheme://host": a transport's error may quote the proxy address
// it was given, and that address may carry the proxy's password.
std::string without_userinfo(std::string_view text);
// Tests route log lines elsewhere; an empty function restores stdout.
void set_log_sink(std::function<void(std::string_view)> sink);
// A second output that gets every line as written (the log file), in the
// order written, after stdout or the sink. Empty: none.
void set_log_copy(std::function<void(std::string_view)> copy);

}  // namespace velnor
