// The console: the program's writes to standard output and standard error,
// and the status line a long run draws on a terminal's standard error.
// Every write goes through here, under one lock, so that the status line
// is wiped before anything else is written and never mixes with a line of
// output or a diagnostic.
#pragma once

#include <string_view>

#include "platform/platform.h"
#include "platform/source_location.h"

namespace pairmend {

// Writes text to the stream; a failed write is the fatal stop
// "failed printing to stdout: ..." (or stderr), never a silent loss.
void print(Stream stream, std::string_view text,
           SourceLocation where = SourceLocation::current());

// The progress line on a terminal's standard error: drawn in place of the
// one before, and wiped before anything else goes to either stream (a
// line of output, a diagnostic), so that it never mixes with them. The
// caller keeps the text within the terminal's width. Failed writes of it
// are ignored: it is a courtesy, and standard error's real failures show
// on the next diagnostic.
void show_status(std::string_view text);
void clear_status();

// The process's last words (a fatal diagnostic): the status line wiped,
// then text on standard error, in one write. The console stays locked, so
// that nothing is drawn after it; the caller ends the process. A failed
// write is ignored: there is nowhere left to report it.
void write_last_words(std::string_view text);

}  // namespace pairmend
