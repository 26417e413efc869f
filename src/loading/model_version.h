#pragma once
// The model family recognised from a model set's weights. The numeric values
// are fixed: code tests ranges and sets of them, and 47 means "none".

enum SDVersion {
    VERSION_SD1 = 0,
    VERSION_SD1_INPAINT = 1,
    VERSION_SD1_PIX2PIX = 2,
    VERSION_SD1_TINY_UNET = 3,
    VERSION_SD2 = 4,
    VERSION_SD2_INPAINT = 5,
    VERSION_SD2_TINY_UNET = 6,
    VERSION_SDXS_512_DS = 7,
    VERSION_SDXS_09 = 8,
    VERSION_SDXL = 9,
    VERSION_SDXL_INPAINT = 10,
    VERSION_SDXL_PIX2PIX = 11,
    VERSION_SDXL_VEGA = 12,
    VERSION_SDXL_SSD1B = 13,
    VERSION_SVD = 14,
    VERSION_SD3 = 15,
    VERSION_FLUX = 16,
    VERSION_FLUX_FILL = 17,
    VERSION_FLUX_CONTROLS = 18,
    VERSION_FLEX_2 = 19,
    VERSION_CHROMA_RADIANCE = 20,
    VERSION_WAN2 = 21,
    VERSION_WAN2_2_I2V = 22,
    VERSION_WAN2_2_TI2V = 23,
    VERSION_LINGBOT_VIDEO = 24,
    VERSION_QWEN_IMAGE = 25,
    VERSION_QWEN_IMAGE_LAYERED = 26,
    VERSION_HUNYUAN_VIDEO = 27,
    VERSION_ANIMA = 28,
    VERSION_FLUX2 = 29,
    VERSION_FLUX2_KLEIN = 30,
    VERSION_LTXAV = 31,
    VERSION_MINIMAX_H3 = 32,
    VERSION_HIDREAM_O1 = 33,
    VERSION_Z_IMAGE = 34,
    VERSION_BOOGU_IMAGE = 35,
    VERSION_OVIS_IMAGE = 36,
    VERSION_ERNIE_IMAGE = 37,
    VERSION_LENS = 38,
    VERSION_MINIT2I = 39,
    VERSION_LONGCAT_IMAGE = 40,
    VERSION_PID = 41,
    VERSION_IDEOGRAM4 = 42,
    VERSION_SEFI_IMAGE = 43,
    VERSION_KREA2 = 44,
    VERSION_MAGE_FLOW = 45,
    VERSION_ESRGAN = 46,
    VERSION_COUNT = 47,
};

// Display names indexed by SDVersion (0 to 46).
extern const char* model_version_to_str[VERSION_COUNT];

// True for the transformer families (15 to 45).
bool sd_version_is_dit(SDVersion version);

// True for the UNets of the SD 2.x width (a 1024-wide OpenCLIP text context):
// SD 2.x, its inpainting and tiny variants, and SDXS (09).
bool sd_version_is_sd2(SDVersion version);

// True for the SDXL UNet family ("SDXL" to "SDXL (SSD1B)").
bool sd_version_is_sdxl(SDVersion version);

// True for the versions whose latent is the Wan 2.1 autoencoder's: 16
// channels at 8x spatial and 4x temporal compression (the Wan 2.1 video
// models and the image families that adopted that autoencoder). Wan 2.2
// TI2V has its own, wider autoencoder and is not one of them.
bool sd_version_uses_wan21_vae(SDVersion version);

// True for the video transformers whose latent input always has a frame
// axis ([W, H, T, C]); a still image is then their one-frame clip.
bool sd_version_has_frame_axis(SDVersion version);

// True for the inpainting versions (their latent input carries the masked
// image and the mask).
bool sd_version_is_inpaint(SDVersion version);

// True for the transformer families that edit by reading reference images as
// extra latent tokens. Their image-guidance pass is the negative prompt
// without those references, so that image guidance pulls towards the
// references and text guidance towards the prompt.
bool sd_version_edits_with_ref_tokens(SDVersion version);
