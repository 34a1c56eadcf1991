#pragma once
// The command-line library's classes by name alone, for headers that only
// pass pointers to them.  The library's own header is a large one that
// compiles code into every file including it (seconds each, several times
// that under the sanitizers), so only the files that build command lines
// include it.

namespace CLI {
class App;
class Option;
}  // namespace CLI
