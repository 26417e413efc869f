// Stand-in for the image pipeline, compiled only while no library of the
// engine defines generate_image (the build checks this when it is
// configured). It refuses every request with a logged reason, so that the
// shared library links and reports honestly what it cannot do yet.
#include "core/util.h"

bool generate_image(sd_ctx_t* /*ctx*/, const sd_img_gen_params_t* /*params*/, sd_image_t** images, int* count) {
    if (images != nullptr) {
        *images = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    LOG_ERROR("generate_image: image generation is not available in this build");
    return false;
}
