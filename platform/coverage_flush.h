#pragma once
// A process that ends without running its exit handlers (std::_Exit, _exit in
// a forked child) would lose the line counts of a coverage build: this writes
// them first. Does nothing in every other build.
namespace platform {

void flush_coverage();

}  // namespace platform
