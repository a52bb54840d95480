// Reader for configuration files of "key = value" lines. Each service keeps its own table of
// keys; this module only reads and splits lines.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads one line (the line feed is not stored; trailing carriage returns are cut) into buf,
// at most size - 1 characters, always zero-terminated; the rest of a longer line is consumed.
// *len is the stored length, *eof 1 when the end of the file was reached on this line.
// Result ERR_NONE, or ERR_INVALID_PARAM (null pointer or size 0; nothing is written then).
int32_t pub_cfg_get_line(FILE* stream, char* buf, uint32_t size, uint32_t* len, uint32_t* eof);

// Splits a line in place into key and value, trimming spaces (not tabs) around both.
// Result ERR_NONE, ERR_INVALID_PARAM, or ERR_NOT_HANDLED (comment line or no '=').
int32_t pub_cfg_get_param_and_value(char* line, char** name, char** value);

#ifdef __cplusplus
}
#endif
