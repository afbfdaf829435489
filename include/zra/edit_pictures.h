// Pictures for PlanAdd, from the image library (zra::image): link zra::pictures beside
// zra::zra to add PNGs to archives as the textures they replace.
#pragma once

#include <memory>

#include "zra/edit.h"

namespace zra {

// Decodes BMP, TGA, JPEG, DDS and PNG files and encodes them as BMP, TGA, JPEG or DDS,
// the entry's own format; for AddOptions::pictures.
std::shared_ptr<const Pictures> ImagePictures();

}  // namespace zra
