#pragma once
// The process entry: one run's start-up phases in their fixed order.

namespace host {
int run_main(int argc, char** argv);
}
