// ZraPack: packs every file of the seven known name patterns in one folder into a new
// archive.
#pragma once

#include <string>
#include <vector>

#include "zra/env.h"

namespace packer {

// The whole program for the arguments after the program name.
void RunZraPack(const std::vector<std::string>& args, zra::Env& env = zra::Env::Default());

}  // namespace packer
