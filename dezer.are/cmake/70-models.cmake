# Architecture classes: per-architecture hyper-parameters, tensors and
# graphs, and the factory's table of them. The model component creates these classes, so the two libraries
# link each other.
dezer_add_component(NAME dezer_models
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/factory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rodiv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bailingmoe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bailingmoe2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bailingmoe3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/bert.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/delta-net-base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma-embedding.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma3n.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma-embedding2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma4-assistant.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/gemma-inputs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen2vl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen2moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen3moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen3vl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen3vlmoe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nextn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek32.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek4-hc.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hc-streams.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm5-next.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm5-next-layers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm5-next-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kimi-layers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kimi-k3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kimi-k31.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kimi-linear.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/clover-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/granite-hybrid.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/lfm-base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/lfm2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/lfm2-decision.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/lfm3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/jamba.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/falcon.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek4-attn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek41.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek41-attn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm-dsa.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dots3note.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dots1.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/glm4-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/command-r.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/cohere2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/cohere2moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen35.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen3next.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen4exp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen4exp-ple.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen4exp-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/qwen4exp-latent-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/vudo.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hrm-text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kokoro.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/inkling2-layout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/inkling2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/inkling2-graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/inkling2-nodes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-attn.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-inputs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hy-v4-flash-blocks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/olmo.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/olmo2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/olmoe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/openai-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/openelm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/orion.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rodiv4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mistral3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/minicpm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mistral-large4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nomic-bert.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/neo-bert.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/jina-bert-v2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/paddleocr.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/pangu-embed.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/llada.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/t5.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/vllm-decision2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/talkie.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/tiny-voca.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/wavtokenizer-dec.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/xverse.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/refact.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rnd1.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/ricursive.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/llada-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zudezo.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dflash.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dflash2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dspark.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dspark-mistral-large4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dspark-dsv4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/eagle3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/vevediro.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/phi2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/phi3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mimo2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/step35.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/xing4-0.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/starcoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/starcoder2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/stablelm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/smallthinker.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/spark2-5.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/flint.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/granite.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/granite-swa.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/granite-switch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/exaone.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/exaone4.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/exaone-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/internlm2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/laguna.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/kolibri1.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/k2-horizon.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/ernie4-5.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/deepseek.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/dbrx.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/afmoe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/beam.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/grok.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hunyuan-vl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/hunyuan-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/grovemoe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/jais.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/jais2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nanbeige.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zaved.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mpt.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/modern-bert.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/muse-glimmer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/muse-spark.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rozozerar.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zoruv-erare.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mamba-base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/mamba.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv6-base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv6.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv6qwen2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv7-base.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv-nodes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/rwkv7.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/arwkv7.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zaya1.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zonos3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/plamo.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/plamo2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nemotron.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nemotron-h.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/nemotron-h-moe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/zezir16.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/minimax-01.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/minimax-m2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/minimax-m3.cpp
  DEPS dezer_graph_attn dezer_graph_context dezer_kv_cache dezer_kv_cache_dsv4 dezer_model)
target_link_libraries(dezer_model PUBLIC dezer_models)
# The libraries of that cycle call each other several levels deep; the
# static link line repeats the whole group often enough to resolve them.
set_property(TARGET dezer_model PROPERTY LINK_INTERFACE_MULTIPLICITY 4)

# The architecture classes' tests through the context: one program of the
# core beside dezer_tests, each source an entry of its own as there
# (dezer_model_tests:<source name>). Its 57 sources compile as one unit in
# a third of the CPU time they took as 43 programs of one to five sources
# (about 24 s against 75, paired on one core each), each of which compiled
# the kit's and GoogleTest's shared templates again and linked apart.
runtime_test_group(NAME dezer_model_tests)

# The tests of the architecture classes, one entry a source (the libraries go to the whole program).
runtime_test_sources(dezer_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rodiv.cpp
    # Mistral 3's temperature, conditioning row and ada scaling against numpy,
    # its labels and refusal; Mistral 4 as the DeepSeek-V2 class.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_mistral.cpp
    # Mistral Large 4's sparse latent layers, KV source map and rotary pattern
    # against numpy, the final rows' capture and the load refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_mistral_large4.cpp
    # The BERT kin's rows against numpy, the optional tensors, the expert
    # layers, labels and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_bert_kin.cpp
    # PaddleOCR's rotation sections and Pangu's unused factor tables against
    # numpy, Pangu's bias and tied head, the labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_paddleocr.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_gemma.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_rodiv_adapter.cpp
    # The graph against the numpy forward pass of tests/reference.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rodiv_forward.cpp
    # The gated delta-net base's recurrence and its shape checks, and one
    # delta-net layer over the recurrent memory with its rollback planes.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_delta_net.cpp
    # SmallThinker and Spark2.5: windows, unrotated layers, the last layer's
    # routing and the refusals, against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_window.cpp
    # Qwen3.5: layer kinds, labels and refusals, stages and micro-batch sizes
    # against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_qwen35.cpp
    # Qwen4exp: stepwise and split runs against the whole model, the mounted
    # table's precedence, the keys and part files at their refusals, the PLE
    # hash and the draft step against numpy.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_qwen4exp_graph.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_qwen4exp.cpp
  LIBS dezer_models dezer_rodiv dezer_test_support runtime_test_model runtime_test_fake_gpu dezer_test_batch dade_cpu dezer_memory_recurrent runtime_test_memory dezer_test_arch)

# The tests of the architecture classes, one entry a source (the libraries go to the whole program).
runtime_test_sources(dezer_model_tests
  SOURCES
    # The Gemma 3n and Gemma 4 classes against the numpy pass (its decoders are
    # deep: the entry starts among the first).
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_gemma4.cpp
    # Every row of the tiny-model kit through the context against the numpy pass
    # (each case an entry and a process of its own, so that its passes run
    # beside the other entries).
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_conformance.cpp
    # The Qwen classes: staged splits through the context, refusals, widths,
    # labels, the shared expert's gate, deepstack slices and the narrow head.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_qwen.cpp
    # The NextN blocks of the MoE rows through an MTP context against numpy's
    # NextN block, and the refusals of the MTP graphs.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_mtp.cpp
    # What the DeepSeek-V2 classes read from a file, and the graph's variants
    # against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_deepseek2.cpp
    # What the Bailing classes read from a file, their variants against the
    # numpy pass and their refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_bailing.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_kimi.cpp
    # The sparse latent decoders DeepSeek-V3.2 and GLM-DSA against numpy's
    # top-k attention, and what they read from a file.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_dsa.cpp
    # Dots 3 note and Dots 1 against numpy, over two streams, and what they
    # read from a file.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_dots.cpp
    # What the GLM-4 classes read from a file, and their refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_glm4.cpp
    # The attention decoders token by token, at once and in micro-batches,
    # against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_attn_decoders.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_loop.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_inkling2.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_inkling2_nodes.cpp
    # What the OLMo classes read from a file: window pattern, rotation of the
    # window layers, clamps, load rules and size labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_olmo.cpp
    # gpt-oss's windows, next-token rows and layer inputs; OpenELM's per-layer
    # widths; refusals and size labels of the three classes.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_openai_moe.cpp
    # ROdIV 4's layer patterns, chunks and attention temperature, labels and
    # refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rodiv4.cpp
    # The special decoders (T5, vllm-decision2, Talkie and tiny-voca,
    # WavTokenizer, XVERSE, Refact, RND1, Ricursive): their numpy passes,
    # tables, labels and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_special.cpp
    # The LLaDA classes' heads, expert widths, refusals and size labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_llada.cpp
    # Zudezo's multi-way connection and logit cap, RozoZerar's shifted keys,
    # Zoruv-Erare's expert layers; refusals and size labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_zudezo.cpp
    # The Phi classes: partial rotation, the set-aside window, the long and
    # short factor tables, the tied head, labels and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_phi.cpp
    # MiMo2: window bases, value scale, experts over dense tensors, labels, the
    # next-token rows and the MTP layers' draft steps, load refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_mimo2.cpp
    # Nanbeige's loop: virtual layers, loop norms, splits at every virtual
    # boundary, the norm a stage ending a pass needs, refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_nanbeige.cpp
    # Zaved and Mellum: rotation by pattern, clamped experts, Mellum's window
    # rope parameters, labels and refusals, its MTP layer's draft steps.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_zaved.cpp
    # Step-3.5: rotary widths, gating, head gates, labels, the next-token rows
    # and the NextN layer's draft steps, the offset refused; xing4_0: the fused
    # and plain stream mixes, the clamp, the Sinkhorn steps, the tied head, the
    # next-token rows, the NextN block's draft steps and the refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_step35.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_xing4_0.cpp
    # StarCoder and StableLM: labels, the parallel residual, the
    # optional norms, tied heads and the context refused by the position table.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_starcoder.cpp
    # What the Cohere classes read from a file, their patterns and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_cohere.cpp
    # The clef decision model: spans, decision input and mask, and whole models
    # against the numpy pass of tests/reference/lm_forward_vudo.py.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_vudo.cpp
    # What the Hunyuan V3 class reads from a file, against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_hy_v3.cpp
    # The Hunyuan V4 class: splits through the context, the hop rows against
    # numpy's streams, the hop tail codec and the load refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_hy_v4.cpp
    # The Hunyuan V4 flash class: the tensors of a whole model and of each kind
    # of stage, the stage line and widths, the in-model Engram table, the file's
    # keys at their checks and the view the Engram service reads.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_hy_v4_flash.cpp
    # The Hunyuan V4 flash graphs against the numpy pass: the whole model, splits
    # reading mounted parts in both tiers, fused mixes, the draft step.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_hy_v4_flash_graph.cpp
    # Mamba and Mamba2 against numpy's sequential scans over micro-batches, the
    # rollback slots, the builders' options, labels and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_mamba.cpp
    # RWKV-6, RWKV-6-Qwen2, RWKV-7, ARWKV-7, ZAYA1 and Zonos3 against numpy over
    # micro-batches, the stored states, the interpolation forms, labels and
    # refusals; the fused RWKV nodes against their operator chains, bit for
    # bit; every recurrent and hybrid kit row's rollback of drafted tokens
    # against a fresh replay.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rwkv.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rwkv_nodes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_zaya1.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_zonos3.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_rollback.cpp
    # PLaMo and PLaMo 2: recurrent layers by KV heads, two sequences in one
    # micro-batch, the stage range, names, labels and refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_plamo.cpp
    # Nemotron, Nemotron-H and Nemotron-H MoE: layer kinds, labels, refusals,
    # splits over two and three stages, the draft head against numpy.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_nemotron.cpp
    # Zezir16: the looped hybrid against numpy over micro-batches and steps, the
    # pass split, size labels and layout refusals, the depth memory's reads and
    # the bounded continuation gate.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_zezir16.cpp
    # MiniMax-01: the lightning chunk form against numpy's recurrence, two
    # sequences in one micro-batch, the decay input and its reuse, layer kinds
    # and load refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_minimax.cpp
    # ModernBERT and MPT: the encoder's windows, its decision head and load
    # refusals; MPT's ALiBi slopes over the cache, its optional tensors, labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_modern_bert.cpp
    # Ridi Zuzevor and Zero Ridid: window layers alone rotating, the logit scale
    # and cap, Spark's required keys, labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_muse.cpp
    # The DeepSeek-V4 class over its memory against the numpy pass: the kit's
    # row, a long sequence decoded in pieces and after a rewind, the fused
    # hyper-connection switches, the routing of embedding rows, the refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_deepseek4.cpp
    # DFlash drafts bound to a qwen3 target: injection and block logits, the
    # DFlash2 convolution and lattice against the numpy draft pass; keys,
    # refusals and the graph checks.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_dflash.cpp
    # The DeepSeek-V4.1 class: the Engram hash against the Python hash, the load
    # refusals, the refused MTP graph, and its rows against the numpy pass.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_deepseek41.cpp
    # The GLM-5-next class over its hybrid index memory: pieces against one
    # pass, the fused selection and hyper-connection nodes against the plain
    # graph, the selection width, the file layouts and the refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_glm5_next.cpp
    # The Clover-MoE class against the numpy pass, its layer kinds, labels and
    # refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_clover_moe.cpp
    # The Granite-hybrid class against the numpy pass, its labels and refusal.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_granite_hybrid.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_lfm.cpp
    # The Falcon classes against the numpy pass, the output rows and labels.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_falcon.cpp
    # The switch-built decoders (Flint ...): what each reads from a file beyond
    # the conformance table, its switches against numpy and its load refusals.
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_core.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_granite.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_granite_switch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_minicpm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_models_core2.cpp
  LIBS dezer_context dezer_rodiv dezer_test_support runtime_test_model dezer_test_batch dade_cpu runtime_test_memory dezer_memory_recurrent
  DEFINITIONS T5_FORWARD_PY="${PROJECT_SOURCE_DIR}/tests/reference/lm_forward_t5.py" DECISION2_FORWARD_PY="${PROJECT_SOURCE_DIR}/tests/reference/lm_forward_decision2.py" VUDO_FORWARD_PY="${PROJECT_SOURCE_DIR}/tests/reference/lm_forward_vudo.py" RWKV_REFERENCE_PY="${PROJECT_SOURCE_DIR}/tests/reference/lm_forward_rwkv.py" DFLASH_FORWARD_PY="${PROJECT_SOURCE_DIR}/tests/reference/lm_forward_dflash.py" RUNTIME_ENGRAM_REFERENCE="${RUNTIME_ENGRAM_REFERENCE}")
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dezer_model_tests:test_models_gemma4)

runtime_test_alone(dezer_model_tests "^Conformance\\.")
# (its passes over every row take 15 to 60 s each on two cores)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} Conformance.Q8_0RowsMatchTheNumpyPass
  Conformance.DecoderLogitsMatchTheNumpyPass Conformance.WeightTypesOfEveryRow
  Conformance.DecoderRowsDoNotDependOnBatching Conformance.WholeModelClassesRefusePartialStages)

# inkling2 reads its fusion level once per process: its tests run again at
# levels 0 and 1 (the discovered run has level 2).
if(TARGET dezer_model_tests)
  foreach(setting "RODIV_INKLING2_NO_FUSION=" "RODIV_INKLING2_FUSION=exact")
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" tag "${setting}")
    runtime_gtest_filter_test(NAME Inkling2Env.${tag} PROGRAM dezer_model_tests FILTER Inkling2*
      ENVIRONMENT "${setting}" TIMEOUT 60 COST ${RUNTIME_SLOW_TEST_COST})
  endforeach()
endif()
# (30 to 60 s each on two cores, the incremental decoders against numpy among them)
runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dezer_model_tests:test_models_attn_decoders
  dezer_model_tests:test_models_inkling2)

runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dezer_model_tests:test_models_deepseek4)

runtime_test_entry_cost(${RUNTIME_SLOW_TEST_COST} dezer_model_tests:test_models_dflash)
# the general path: the sparse switch off, in a process of its own
runtime_gtest_filter_test(NAME Dsv41.StepsAndRewindOnTheGeneralPath PROGRAM dezer_model_tests
  FILTER Dsv41.StepsAndRewindOnThePathTheSwitchPicks ENVIRONMENT "RODIV_DSV41_SPARSE=0")