// The standard descriptors of a program's start: a program started with standard input, output
// or error closed gets /dev/null in their place, so that the first files and pipes it opens
// never land on 0, 1 or 2 and a child it runs never writes into one of them by mistake.
#pragma once

namespace qvutils {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed; open ones stay as they
// are. Call first thing in main, before any file or pipe is opened.
void PrepareStandardDescriptors();

}  // namespace qvutils
