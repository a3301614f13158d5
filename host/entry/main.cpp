#include "host/start_sequence.h"

int main(int argc, char** argv)
{
    return host::run_main(argc, argv);
}
