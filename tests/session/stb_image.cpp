// The one copy of the PNG loader the session tests use.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
