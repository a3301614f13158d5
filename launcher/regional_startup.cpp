#include "launcher/regional_startup.h"

namespace LumivaneV4::regional {

std::vector<Profile> profiles;
std::filesystem::path self;
std::string selected_disc;

// No regional catalog is read in this build: every run continues as itself.
int startup(int, char**)
{
    return -1;
}

}  // namespace LumivaneV4::regional
