// data_manager: stages ML datasets from the NAS onto the ML server.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) { return dm::RunMain(std::vector<std::string>(argv, argv + argc)); }
