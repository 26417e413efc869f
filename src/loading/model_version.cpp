/*
 * Maps a model version to its display label and answers yes-or-no questions about its family and
 * abilities. The functions look only at the enum value, hold no state and can be called in any
 * order. Two of them test a range of enum values, while the others test explicit lists, so a new
 * version gets false from those until it is added.
 */
#include "loading/model_version.h"

// Indexed by the enum value, so entries must keep the enum's order. A missing entry would leave a
// null pointer at the end, and VERSION_COUNT itself is not a valid index.
const char* model_version_to_str[VERSION_COUNT] = {
    "SD 1.x", "SD 1.x Inpaint", "Instruct-Pix2Pix", "SD 1.x Tiny UNet", "SD 2.x",
    "SD 2.x Inpaint", "SD 2.x Tiny UNet", "SDXS (512-DS)", "SDXS (09)", "SDXL",
    "SDXL Inpaint", "SDXL Instruct-Pix2Pix", "SDXL (Vega)", "SDXL (SSD1B)", "SVD",
    "SD3.x", "Flux", "Flux Fill", "Flux Control", "Flex.2",
    "Chroma Radiance", "Wan 2.x", "Wan 2.2 I2V", "Wan 2.2 TI2V", "LingBot Video",
    "Qwen Image", "Qwen Image Layered", "Hunyuan Video", "Anima", "Flux.2",
    "Flux.2 klein", "LTXAV", "MiniMax-H3", "HiDream O1", "Z-Image",
    "Boogu Image", "Ovis Image", "Ernie Image", "Lens", "MiniT2I",
    "Longcat-Image", "PiD", "Ideogram 4", "SeFi-Image", "Krea2",
    "Mage Flow", "ESRGAN",
};

// Both ends are inclusive, so a version inserted between them in the enum becomes a DiT here
// without any edit.
bool sd_version_is_dit(SDVersion version) {
    return version >= VERSION_SD3 && version <= VERSION_MAGE_FLOW;
}

// SDXS (09) counts as SD2, but SDXS (512-DS) does not.
bool sd_version_is_sd2(SDVersion version) {
    return version == VERSION_SD2 || version == VERSION_SD2_INPAINT || version == VERSION_SD2_TINY_UNET ||
           version == VERSION_SDXS_09;
}

// Relies on the SDXL variants staying contiguous in the enum.
bool sd_version_is_sdxl(SDVersion version) {
    return version >= VERSION_SDXL && version <= VERSION_SDXL_SSD1B;
}

// Wan 2.2 TI2V is absent and gets false, unlike Wan 2.2 I2V.
bool sd_version_uses_wan21_vae(SDVersion version) {
    switch (version) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_ANIMA:
        case VERSION_KREA2:
            return true;
        default:
            return false;
    }
}

bool sd_version_has_frame_axis(SDVersion version) {
    switch (version) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_HUNYUAN_VIDEO:
            return true;
        default:
            return false;
    }
}

// Includes Flex.2, whose label does not mention inpainting.
bool sd_version_is_inpaint(SDVersion version) {
    return version == VERSION_SD1_INPAINT || version == VERSION_SD2_INPAINT || version == VERSION_SDXL_INPAINT ||
           version == VERSION_FLUX_FILL || version == VERSION_FLEX_2;
}

// Instruct-Pix2Pix versions return false here.
bool sd_version_edits_with_ref_tokens(SDVersion version) {
    switch (version) {
        case VERSION_FLUX:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_MAGE_FLOW:
            return true;
        default:
            return false;
    }
}
