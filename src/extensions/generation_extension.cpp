/*
 * Carries the engine's hook calls over an extension list, in list order. init_extensions fills the
 * list with enabled extensions only; reset_and_prepare sets up the state of one request, and
 * before_condition and before_diffusion let the extensions act on a single step. A failed init
 * stops the walk at once.
 */
#include "extensions/generation_extension.h"


namespace sd {
namespace extensions {

void collect_loras(const std::vector<std::shared_ptr<GenerationExtension>>& list,
                   std::vector<ModelManager::LoraSpec>& loras) {
    for (const auto& e : list) {
        e->collect_loras(loras);
    }
}

void reset_and_prepare(const std::vector<std::shared_ptr<GenerationExtension>>& list,
                       GenerationExtensionConditionContext* ctx) {
    // Every extension is reset before the first one prepares, and also when ctx is null, so a
    // request cannot start with the condition of the one before.
    for (const auto& e : list) {
        e->reset_runtime_condition();
    }
    if (ctx == nullptr) {
        return;
    }
    for (const auto& e : list) {
        (void)e->prepare_condition(*ctx);
    }
}

const SDCondition& before_condition(const std::vector<std::shared_ptr<GenerationExtension>>& list, int step,
                                    const SDCondition& cond) {
    for (const auto& e : list) {
        const SDCondition& answer = e->before_condition(step, cond);
        // Compares addresses, not contents: an extension declines by returning cond itself.
        if (&answer != &cond) {
            return answer;
        }
    }
    return cond;
}

void before_diffusion(const std::vector<std::shared_ptr<GenerationExtension>>& list, DiffusionParams& params,
                      int step) {
    for (const auto& e : list) {
        e->before_diffusion(params, step);
    }
}

bool init_extensions(const std::vector<std::shared_ptr<GenerationExtension>>& created,
                     const GenerationExtensionInitContext& ctx,
                     std::vector<std::shared_ptr<GenerationExtension>>& list) {
    for (const auto& e : created) {
        if (!e) {
            continue;
        }
        if (!e->init(ctx)) {
            return false;
        }
        if (e->is_enabled()) {
            list.push_back(e);
        }
    }
    return true;
}

}  // namespace extensions
}  // namespace sd
