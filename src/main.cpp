// The start script of qferrow.
#include <cstdio>

#include "qferrow/constants.h"

int main(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    std::printf("%s\n", qferrow::APP_VERSION);
    return 0;
}
