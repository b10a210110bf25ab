// The architecture classes built into this library, by architecture.
#include "models/bailing.h"
#include "models/bert.h"
#include "models/cohere.h"
#include "models/deepseek2.h"
#include "models/deepseek32.h"
#include "models/deepseek4.h"
#include "models/deepseek41.h"
#include "models/mistral-large4.h"
#include "models/glm5-next.h"
#include "models/kimi.h"
#include "models/dots.h"
#include "models/glm-dsa.h"
#include "models/gemma.h"
#include "models/glm4.h"
#include "models/hy-v3.h"
#include "models/hy-v4.h"
#include "models/hy-v4-flash.h"
#include "models/hrm-text.h"
#include "models/inkling2.h"
#include "models/kokoro.h"
#include "models/llada.h"
#include "models/afmoe.h"
#include "models/beam.h"
#include "models/grok.h"
#include "models/hunyuan.h"
#include "models/grovemoe.h"
#include "models/jais.h"
#include "models/deepseek.h"
#include "models/ernie4-5.h"
#include "models/exaone.h"
#include "models/internlm2.h"
#include "models/laguna.h"
#include "models/kolibri1.h"
#include "models/k2-horizon.h"
#include "models/flint.h"
#include "models/granite-switch.h"
#include "models/granite.h"
#include "models/mimo2.h"
#include "models/step35.h"
#include "models/xing4-0.h"
#include "models/smallthinker.h"
#include "models/starcoder.h"
#include "models/gpt2.h"
#include "models/smollm3.h"
#include "models/plamo3.h"
#include "models/plm.h"
#include "models/sensenova-u1.h"
#include "models/dream.h"
#include "models/nanbeige.h"
#include "models/olmo.h"
#include "models/openai-moe.h"
#include "models/mamba.h"
#include "models/rwkv6.h"
#include "models/rwkv7.h"
#include "models/arwkv7.h"
#include "models/zaya1.h"
#include "models/zonos3.h"
#include "models/lfm-base.h"
#include "models/mamba-base.h"
#include "models/minimax.h"
#include "models/minicpm.h"
#include "models/mistral3.h"
#include "models/modern-bert.h"
#include "models/mpt.h"
#include "models/muse.h"
#include "models/nemotron.h"
#include "models/plamo.h"
#include "models/paddleocr.h"
#include "models/phi.h"
#include "models/qwen.h"
#include "models/qwen35.h"
#include "models/qwen4exp.h"
#include "models/rodiv.h"
#include "models/rodiv4.h"
#include "models/zaved.h"
#include "models/vudo.h"
#include "models/zezir16.h"
#include "models/zudezo.h"
#include "models/dflash.h"
#include "models/eagle3.h"
#include "models/ricursive.h"
#include "models/t5.h"
#include "models/talkie.h"
#include "models/vllm-decision2.h"
#include "models/wavtokenizer-dec.h"
#include "models/xverse.h"
#include "models/plain-decoders.h"

// Maps an architecture value to a newly allocated model object and returns it through the base
// pointer rodiv_model. The caller owns the result and has to delete it. A null return means that
// no case matched, so it must be checked before the pointer is used. The params are handed on
// unchanged by reference, and nothing is loaded in this function: it picks the class and runs its
// constructor. Each class built with new needs its full definition in scope, which is why a case
// of that form goes together with an include above.
rodiv_model * rodiv_model_new_builtin(llm_arch arch, const rodiv_model_params & params) {
    // The switch has a default, so the usual compiler warning for an enumerator without a case
    // does not help here. An architecture that is added to llm_arch but not to this list still
    // compiles and yields null at run time. Listing the same enumerator twice, by contrast, is a
    // compile error.
    switch (arch) {
        // Every entry returns at once, so no break is needed and the position of a case has no
        // effect on the result. New entries can go next to their relatives or at the end.
        case LLM_ARCH_RODIV:       return new rodiv_model_rodiv(params);
        // The embedding form has an enumerator and a class of its own. The choice is made by arch
        // alone, and params are not looked at to tell the two forms apart.
        case LLM_ARCH_RODIV_EMBED: return new rodiv_model_rodiv_embed(params);
        case LLM_ARCH_BERT:        return new rodiv_model_bert(params);
        case LLM_ARCH_NOMIC_BERT:  return new rodiv_model_nomic_bert(params);
        case LLM_ARCH_NOMIC_BERT_MOE: return new rodiv_model_nomic_bert_moe(params);
        case LLM_ARCH_NEO_BERT:    return new rodiv_model_neo_bert(params);
        case LLM_ARCH_JINA_BERT_V2: return new rodiv_model_jina_bert_v2(params);
        case LLM_ARCH_JINA_BERT_V3: return new rodiv_model_jina_bert_v3(params);
        // The conversion from the derived pointer to rodiv_model * is implicit, so each class
        // named in this list has to derive publicly and unambiguously from rodiv_model. A class
        // that does not is rejected at its return statement.
        case LLM_ARCH_GEMMA:       return new rodiv_model_gemma(params);
        case LLM_ARCH_GEMMA2:      return new rodiv_model_gemma2(params);
        case LLM_ARCH_GEMMA3:      return new rodiv_model_gemma3(params);
        case LLM_ARCH_GEMMA_EMBEDDING: return new rodiv_model_gemma_embedding(params);
        case LLM_ARCH_GEMMA3N:     return new rodiv_model_gemma3n(params);
        case LLM_ARCH_GEMMA4:      return new rodiv_model_gemma4(params);
        case LLM_ARCH_GEMMA_EMBEDDING2: return new rodiv_model_gemma_embedding2(params);
        // This is a separate entry from LLM_ARCH_GEMMA4, with its own class. A change made for one
        // of the two in this switch does not reach the other.
        case LLM_ARCH_GEMMA4_ASSISTANT: return new rodiv_model_gemma4_assistant(params);
        case LLM_ARCH_QWEN:        return new rodiv_model_qwen(params);
        case LLM_ARCH_QWEN2:       return new rodiv_model_qwen2(params);
        case LLM_ARCH_QWEN2VL:     return new rodiv_model_qwen2vl(params);
        case LLM_ARCH_QWEN3:       return new rodiv_model_qwen3(params);
        case LLM_ARCH_QWEN2MOE:    return new rodiv_model_qwen2moe(params);
        case LLM_ARCH_QWEN3MOE:    return new rodiv_model_qwen3moe(params);
        // Two labels share one class here, the one place in the switch where that happens.
        // LLM_ARCH_QWEN3VL has no statement of its own and falls through, so both values end in
        // new rodiv_model_qwen3vl. The arch value is not an argument of the constructor, so a
        // difference between the two has to be found by some other means than this call.
        case LLM_ARCH_QWEN3VL:
        case LLM_ARCH_QWEN3TTS:    return new rodiv_model_qwen3vl(params);
        // The mixture-of-experts form is not part of the shared pair above. It must stay below
        // that return, since a label placed between the pair would join it to the same class.
        case LLM_ARCH_QWEN3VLMOE:  return new rodiv_model_qwen3vlmoe(params);
        case LLM_ARCH_DEEPSEEK2:     return new rodiv_model_deepseek2(params);
        case LLM_ARCH_DEEPSEEK4:     return new rodiv_model_deepseek4(params);
        case LLM_ARCH_DEEPSEEK41:    return new rodiv_model_deepseek41(params);
        // From here to LLM_ARCH_JAMBA the cases call a free function in place of new. The caller
        // sees no difference: the result is again a rodiv_model pointer that is passed straight
        // on.
        case LLM_ARCH_CLOVER_MOE:    return rodiv_new_model_clover_moe(params);
        // The class behind this call sits in an unnamed namespace in falcon.cpp, so it cannot be
        // named here and new would not compile. The function is its way out of that file, and it
        // returns a plain new object, so ownership is the same as for the other cases.
        case LLM_ARCH_FALCON:        return rodiv_new_model_falcon(params);
        // Same arrangement as the case above and defined in the same source file, but a different
        // class: this one builds on the hybrid memory, while the other uses keys and values alone.
        case LLM_ARCH_FALCON_H1:     return rodiv_new_model_falcon_h1(params);
        case LLM_ARCH_GRANITEHYBRID: return rodiv_new_model_granite_hybrid(params);
        case LLM_ARCH_LFM2:          return rodiv_new_model_lfm2(params);
        case LLM_ARCH_LFM2MOE:       return rodiv_new_model_lfm2moe(params);
        case LLM_ARCH_LFM3:          return rodiv_new_model_lfm3(params);
        case LLM_ARCH_JAMBA:         return rodiv_new_model_jamba(params);
        // Direct construction resumes here. Moving a class into an unnamed namespace means
        // changing its case to a function call as well, and the reverse holds when a class is
        // moved out into a header.
        case LLM_ARCH_GRANITE:       return new rodiv_model_granite(params);
        case LLM_ARCH_GRANITEMOE:    return new rodiv_model_granite_moe(params);
        case LLM_ARCH_GRANITE_SWA:   return new rodiv_model_granite_swa(params);
        case LLM_ARCH_GRANITESWITCH: return new rodiv_model_granite_switch(params);
        case LLM_ARCH_GLM5_NEXT:     return new rodiv_model_glm5_next(params);
        case LLM_ARCH_KIMI_K3:       return new rodiv_model_kimi_k3(params);
        case LLM_ARCH_KIMI_K31:      return new rodiv_model_kimi_k31(params);
        case LLM_ARCH_KIMI_LINEAR:   return new rodiv_model_kimi_linear(params);
        // Enumerator and class names do not follow one fixed spelling rule. Here the underscore is
        // dropped, DEEPSEEK2_OCR against deepseek2ocr, while GLM4MOE below gains one as glm4_moe.
        // Search for both forms when tracing an architecture.
        case LLM_ARCH_DEEPSEEK2_OCR: return new rodiv_model_deepseek2ocr(params);
        case LLM_ARCH_GLM4:          return new rodiv_model_glm4(params);
        case LLM_ARCH_GLM4MOE:       return new rodiv_model_glm4_moe(params);
        case LLM_ARCH_COMMAND_R:     return new rodiv_model_command_r(params);
        case LLM_ARCH_COHERE2:       return new rodiv_model_cohere2(params);
        case LLM_ARCH_COHERE2MOE:    return new rodiv_model_cohere2moe(params);
        case LLM_ARCH_BAILINGMOE:    return new rodiv_model_bailingmoe(params);
        case LLM_ARCH_BAILINGMOE2:   return new rodiv_model_bailingmoe2(params);
        case LLM_ARCH_BAILINGMOE3:   return new rodiv_model_bailingmoe3(params);
        // These entries stand apart from the earlier cases with the same name stem. The distance
        // carries no meaning, so look through the whole list before adding a case that may already
        // exist.
        case LLM_ARCH_QWEN35:      return new rodiv_model_qwen35(params);
        case LLM_ARCH_QWEN35MOE:   return new rodiv_model_qwen35moe(params);
        case LLM_ARCH_QWEN3NEXT:   return new rodiv_model_qwen3next(params);
        case LLM_ARCH_QWEN4EXP:    return new rodiv_model_qwen4exp(params);
        case LLM_ARCH_DEEPSEEK32:    return new rodiv_model_deepseek32(params);
        case LLM_ARCH_GLM_DSA:       return new rodiv_model_glm_dsa(params);
        case LLM_ARCH_DOTS3NOTE:     return new rodiv_model_dots3note(params);
        case LLM_ARCH_DOTS1:         return new rodiv_model_dots1(params);
        case LLM_ARCH_HY_V3:         return new rodiv_model_hy_v3(params);
        case LLM_ARCH_HY_V4:         return new rodiv_model_hy_v4(params);
        case LLM_ARCH_HY_V4_FLASH:   return new rodiv_model_hy_v4_flash(params);
        case LLM_ARCH_OLMO:          return new rodiv_model_olmo(params);
        case LLM_ARCH_OLMO2:         return new rodiv_model_olmo2(params);
        case LLM_ARCH_OLMOE:         return new rodiv_model_olmoe(params);
        // The two names differ altogether here: LLM_ARCH_GPT_OSS is served by
        // rodiv_model_openai_moe. A text search for the enumerator's name will not find the class,
        // and this line is the link between them.
        case LLM_ARCH_GPT_OSS:       return new rodiv_model_openai_moe(params);
        case LLM_ARCH_OPENELM:       return new rodiv_model_openelm(params);
        case LLM_ARCH_ORION:         return new rodiv_model_orion(params);
        // Not to be confused with LLM_ARCH_RODIV at the top. The digit selects another class, and
        // there is no fallback from one to the other.
        case LLM_ARCH_RODIV4:        return new rodiv_model_rodiv4(params);
        case LLM_ARCH_MISTRAL3:      return new rodiv_model_mistral3(params);
        case LLM_ARCH_MINICPM:       return new rodiv_model_minicpm(params);
        case LLM_ARCH_MINICPM3:      return new rodiv_model_minicpm3(params);
        case LLM_ARCH_MISTRAL4:      return new rodiv_model_mistral4(params);
        // A separate class from the one for LLM_ARCH_MISTRAL4 just above, although the names are
        // close. The enumerators are matched exactly, never by prefix.
        case LLM_ARCH_MISTRAL_LARGE4: return new rodiv_model_mistral_large4(params);
        case LLM_ARCH_LLADA:         return new rodiv_model_llada(params);
        case LLM_ARCH_LLADA_MOE:     return new rodiv_model_llada_moe(params);
        case LLM_ARCH_ZUDEZO:        return new rodiv_model_zudezo(params);
        case LLM_ARCH_DFLASH:        return new rodiv_model_dflash(params);
        case LLM_ARCH_EAGLE3:        return new rodiv_model_eagle3(params);
        case LLM_ARCH_ROZOZERAR:     return new rodiv_model_rozozerar(params);
        // Enumerator and class share no part of their names. The pairing exists in this line alone
        // as far as this switch goes, so renaming either side needs care that the other is kept.
        case LLM_ARCH_ZORUV_ERARE:   return new rodiv_model_maion_coder(params);
        case LLM_ARCH_MAMBA:         return new rodiv_model_mamba(params);
        // The second generation is a class of its own and not a setting of rodiv_model_mamba, so
        // the two can differ in what they load and in the graph they build.
        case LLM_ARCH_MAMBA2:        return new rodiv_model_mamba2(params);
        case LLM_ARCH_RWKV6:         return new rodiv_model_rwkv6(params);
        case LLM_ARCH_RWKV6QWEN2:    return new rodiv_model_rwkv6qwen2(params);
        case LLM_ARCH_RWKV7:         return new rodiv_model_rwkv7(params);
        case LLM_ARCH_ARWKV7:        return new rodiv_model_arwkv7(params);
        case LLM_ARCH_ZAYA1:         return new rodiv_model_zaya1(params);
        case LLM_ARCH_ZONOS3:        return new rodiv_model_zonos3(params);
        case LLM_ARCH_PLAMO:         return new rodiv_model_plamo(params);
        case LLM_ARCH_PLAMO2:        return new rodiv_model_plamo2(params);
        case LLM_ARCH_NEMOTRON:      return new rodiv_model_nemotron(params);
        case LLM_ARCH_NEMOTRON_H:    return new rodiv_model_nemotron_h(params);
        case LLM_ARCH_NEMOTRON_H_MOE: return new rodiv_model_nemotron_h_moe(params);
        case LLM_ARCH_PHI2:          return new rodiv_model_phi2(params);
        case LLM_ARCH_PHI3:          return new rodiv_model_phi3(params);
        case LLM_ARCH_PHIMOE:        return new rodiv_model_phimoe(params);
        case LLM_ARCH_MIMO2:         return new rodiv_model_mimo2(params);
        case LLM_ARCH_STEP35:        return new rodiv_model_step35(params);
        case LLM_ARCH_XING4_0:       return new rodiv_model_xing4_0(params);
        case LLM_ARCH_STARCODER:     return new rodiv_model_starcoder(params);
        case LLM_ARCH_STARCODER2:    return new rodiv_model_starcoder2(params);
        case LLM_ARCH_GPT2:          return new rodiv_model_gpt2(params);
        case LLM_ARCH_GPTNEOX:       return new rodiv_model_gptneox(params);
        case LLM_ARCH_SMOLLM3:       return new rodiv_model_smollm3(params);
        case LLM_ARCH_SEED_OSS:      return new rodiv_model_seed_oss(params);
        case LLM_ARCH_POCKETTTS:     return new rodiv_model_pockettts(params);
        case LLM_ARCH_PLAMO3:        return new rodiv_model_plamo3(params);
        case LLM_ARCH_PLM:           return new rodiv_model_plm(params);
        case LLM_ARCH_SENSENOVA_U1:  return new rodiv_model_sensenova_u1(params);
        case LLM_ARCH_DREAM:         return new rodiv_model_dream(params);
        case LLM_ARCH_EUROBERT:      return new rodiv_model_eurobert(params);
        // Another spelling difference: DOMYNEDGE is one word in the enumerator and domyn_edge in
        // the class.
        case LLM_ARCH_DOMYNEDGE:     return new rodiv_model_domyn_edge(params);
        case LLM_ARCH_STABLELM:      return new rodiv_model_stablelm(params);
        case LLM_ARCH_SMALLTHINKER:  return new rodiv_model_smallthinker(params);
        case LLM_ARCH_SPARK2_5:      return new rodiv_model_spark2_5(params);
        case LLM_ARCH_FLINT:         return new rodiv_model_flint(params);
        case LLM_ARCH_EXAONE:        return new rodiv_model_exaone(params);
        case LLM_ARCH_EXAONE4:       return new rodiv_model_exaone4(params);
        case LLM_ARCH_EXAONE_MOE:    return new rodiv_model_exaone_moe(params);
        case LLM_ARCH_INTERNLM2:     return new rodiv_model_internlm2(params);
        case LLM_ARCH_LAGUNA:        return new rodiv_model_laguna(params);
        case LLM_ARCH_KOLIBRI1:      return new rodiv_model_kolibri1(params);
        case LLM_ARCH_K2_HORIZON:    return new rodiv_model_k2_horizon(params);
        case LLM_ARCH_ERNIE4_5:      return new rodiv_model_ernie4_5(params);
        case LLM_ARCH_ERNIE4_5_MOE:  return new rodiv_model_ernie4_5_moe(params);
        case LLM_ARCH_PADDLEOCR:     return new rodiv_model_paddleocr(params);
        // The class name is shortened, pangu_embed for PANGU_EMBEDDED. Unlike the names ending in
        // _EMBED or _EMBEDDING above, the ending alone should not be read as a sign of an
        // embedding model.
        case LLM_ARCH_PANGU_EMBEDDED: return new rodiv_model_pangu_embed(params);
        // The entry without a number is independent of the numbered ones earlier in the list. It
        // is not a default for them: an unlisted number would reach the default branch and give
        // null, not this class.
        case LLM_ARCH_DEEPSEEK:      return new rodiv_model_deepseek(params);
        case LLM_ARCH_DBRX:          return new rodiv_model_dbrx(params);
        case LLM_ARCH_AFMOE:         return new rodiv_model_afmoe(params);
        case LLM_ARCH_BEAM:          return new rodiv_model_beam(params);
        case LLM_ARCH_GROK:          return new rodiv_model_grok(params);
        case LLM_ARCH_HUNYUAN_VL:    return new rodiv_model_hunyuan_vl(params);
        case LLM_ARCH_HUNYUAN_DENSE: return new rodiv_model_hunyuan_dense(params);
        case LLM_ARCH_HUNYUAN_MOE:   return new rodiv_model_hunyuan_moe(params);
        case LLM_ARCH_GROVEMOE:      return new rodiv_model_grovemoe(params);
        case LLM_ARCH_JAIS:          return new rodiv_model_jais(params);
        case LLM_ARCH_JAIS2:         return new rodiv_model_jais2(params);
        case LLM_ARCH_NANBEIGE:      return new rodiv_model_nanbeige(params);
        case LLM_ARCH_ZAVED:         return new rodiv_model_zaved(params);
        case LLM_ARCH_VUDO:          return new rodiv_model_vudo(params);
        case LLM_ARCH_MELLUM:        return new rodiv_model_mellum(params);
        case LLM_ARCH_MPT:           return new rodiv_model_mpt(params);
        case LLM_ARCH_MODERN_BERT:   return new rodiv_model_modern_bert(params);
        case LLM_ARCH_MUSE_GLIMMER:  return new rodiv_model_muse_glimmer(params);
        case LLM_ARCH_MUSE_SPARK:    return new rodiv_model_muse_spark(params);
        case LLM_ARCH_MINIMAX_01:    return new rodiv_model_minimax_01(params);
        case LLM_ARCH_MINIMAX_M2:    return new rodiv_model_minimax_m2(params);
        case LLM_ARCH_MINIMAX_M3:    return new rodiv_model_minimax_m3(params);
        case LLM_ARCH_ZEZIR16:       return new rodiv_model_zezir16(params);
        case LLM_ARCH_HRM_TEXT:      return new rodiv_model_hrm_text(params);
        case LLM_ARCH_KOKORO:        return new rodiv_model_kokoro(params);
        case LLM_ARCH_INKLING2:      return new rodiv_model_inkling2(params);
        case LLM_ARCH_INKLING2_LOOP: return new rodiv_model_inkling2_loop(params);
        case LLM_ARCH_T5:            return new rodiv_model_t5(params);
        // The encoder alone is an architecture of its own here, so the caller decides between it
        // and the full LLM_ARCH_T5 through arch before any object exists.
        case LLM_ARCH_T5ENCODER:     return new rodiv_model_t5encoder(params);
        case LLM_ARCH_VLLM_DECISION2: return new rodiv_model_vllm_decision2(params);
        case LLM_ARCH_TALKIE:        return new rodiv_model_talkie(params);
        case LLM_ARCH_TINY_VOCA:     return new rodiv_model_tiny_voca(params);
        case LLM_ARCH_WAVTOKENIZER_DEC: return new rodiv_model_wavtokenizer_dec(params);
        case LLM_ARCH_XVERSE:        return new rodiv_model_xverse(params);
        case LLM_ARCH_REFACT:        return new rodiv_model_refact(params);
        case LLM_ARCH_BLOOM:         return new rodiv_model_bloom(params);
        case LLM_ARCH_CHATGLM:       return new rodiv_model_chatglm(params);
        case LLM_ARCH_BITNET:        return new rodiv_model_bitnet(params);
        case LLM_ARCH_CHAMELEON:     return new rodiv_model_chameleon(params);
        case LLM_ARCH_BAICHUAN:      return new rodiv_model_baichuan(params);
        case LLM_ARCH_APERTUS:       return new rodiv_model_apertus(params);
        case LLM_ARCH_ARCEE:         return new rodiv_model_arcee(params);
        case LLM_ARCH_ARCTIC:        return new rodiv_model_arctic(params);
        case LLM_ARCH_DECI:          return new rodiv_model_deci(params);
        case LLM_ARCH_COGVLM:        return new rodiv_model_cogvlm(params);
        case LLM_ARCH_CODESHELL:     return new rodiv_model_codeshell(params);
        case LLM_ARCH_CLIP:          return new rodiv_model_clip(params);
        case LLM_ARCH_RND1:          return new rodiv_model_rnd1(params);
        case LLM_ARCH_RICURSIVE:     return new rodiv_model_ricursive(params);
        // Reached by each value without a case, including an enumerator that exists but is not
        // listed. It reports this by null and not by an exception. Running out of memory in a
        // plain new throws std::bad_alloc instead, so for those cases null does not stand for a
        // failed allocation.
        default:                   return nullptr;
    }
}
