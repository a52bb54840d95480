// Log form of AT text: the parameters of a command that carries a credential (PIN, PUK,
// password, user name) never reach a log. Used by every log line of the AT road and by the
// simulated modem's traffic log.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// -> true when text holds a command whose parameters carry a credential (+CPIN, +CPIN2,
// +CPWD, +CLCK, +CGAUTH, +CACM, +CAMM, +CPUC, +CMAR, +CSIM, set or execute form, in any
// case); *out then gets the text up to and including that command's '=' followed by "***"
// (everything after it is left out). Test and read forms ("=?", "?") are not masked.
bool atiext_log_mask(const uint8_t* text, size_t length, std::string* out);

// The text as it may be logged: masked when it holds a credential, else unchanged.
std::string atiext_log_text(const char* text, size_t length);
