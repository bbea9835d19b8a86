#include "base/ProgramVersion.h"

int main() { return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING); }
