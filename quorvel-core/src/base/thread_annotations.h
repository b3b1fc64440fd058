// The annotated lock types moved to the public headers, where the program's
// own locks reach them too; this name stays for the code that includes it.
#pragma once

#include "quorvel/thread_annotations.h"
