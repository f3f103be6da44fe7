// SPDX-License-Identifier: Apache-2.0
// mapadm's judging of the messages of a reply series, one message at a time.
#pragma once

#include <cstdio>

#include "frame.h"

// The series goes on: wait for its next message.
enum { SERIES_NEXT = -1 };

bool is_atom(const char *buf, int index);
// A message of a status or help series: a text is printed as a line, any atom
// ends the series. SERIES_NEXT, or the status the run ends with.
int series_message(const erlang_msg *msg, const ei_x_buff *buf);
// A message of a listing: a binary is written as a line to out, any atom ends
// the listing, {error, Text} fails it. SERIES_NEXT, or the status the run ends with.
int dump_message(const erlang_msg *msg, const ei_x_buff *buf, FILE *out);
