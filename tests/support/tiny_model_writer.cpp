// Writes a tiny model file from the command line, for tests and demos that
// drive programs from scripts:
//   tiny_model_writer PATH [--arch NAME] [--type f32|f16|q8_0|q4_0] [--layers N] [--embd N] [--heads N]
//                          [--heads-kv N] [--ff N] [--vocab test|bpe|grammar|wpm] [--vocab-size N] [--weight-scale X]
//                          [--block-count N] [--rms-eps X] [--experts N]
//                          [--experts-used K] [--splits] [--engram-parts] [--engram-table 0|1]
//                          [--kpool-tail 0|1] [--nextn N] [--mtp-sidecar] [--decision N]
//                          [--variant base|dflash2|vevediro|dspark|ml4|dsv4|dsv41] [--d2t N] [--own-head 0|1]
//                          [--ple-parts e4m3|iq4_nl]
// With --splits PATH is a prefix and the model is written as two split
// files, whose names are printed one per line; otherwise PATH is printed.
// For hy_v4_flash, --engram-parts also writes the Engram part files of the
// model's table beside it (PATH without ".gguf", then ".engram-<head>.gguf",
// one per head, printed after PATH in head order); --engram-table 0 leaves
// the table out of the model file, so that only the parts hold it;
// --kpool-tail picks whether the indexer always selects the tail group.
// For qwen4exp, --ple-parts also writes the PLE table as two part files
// (PATH without ".gguf", then ".ple-0.gguf" and ".ple-1.gguf", printed after
// PATH) of E4M3 bytes or IQ4_NL blocks; --engram-table 0 leaves the
// in-model table out.
// --nextn sets the NextN blocks after the layers (0: a trunk without them);
// --mtp-sidecar writes the row's NextN blocks alone, as a drafter sidecar.
// --decision sets ModernBERT's decision blocks after its encoder layers.
// For dflash, --variant picks the draft's head (or its layers: ml4
// Mistral-Large-4, dsv4 DeepSeek-V4, dsv41 DeepSeek-V4.1), --d2t its map's
// entries (0: none) and --own-head 1 gives it a token table and head of its
// own; --arch eagle3 writes an EAGLE-3 draft
// for the same target, which takes --d2t and --own-head too.
// Any size a model of the layout can have may be asked for (the benchmarks'
// 1.1B-parameter files are written this way); a size the layout cannot
// take, or a row length that is no whole number of the type's blocks, is
// refused before anything is written.
//   tiny_model_writer --list
// prints the kit's rows, one name per line: architecture names, and the
// names of rows that write another form of one (lfm3-noncausal).
#include "tiny_model.h"

#include "closest.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

namespace {

const char * const kOptions[] = { "--help", "--list", "--arch", "--type", "--layers", "--embd", "--heads",
                                  "--heads-kv", "--ff", "--vocab", "--vocab-size", "--weight-scale", "--block-count",
                                  "--rms-eps", "--experts", "--experts-used", "--splits", "--engram-parts",
                                  "--ple-parts", "--engram-table", "--kpool-tail", "--nextn", "--mtp-sidecar",
                                  "--decision", "--variant", "--d2t", "--own-head" };

void usage(FILE * to) {
    fprintf(to, "usage: tiny_model_writer PATH [--arch NAME] [--type f32|f16|q8_0|q4_0] [--layers N] [--embd N] "
                "[--heads N] [--heads-kv N] [--ff N] [--vocab test|bpe|grammar|wpm|ugm|wpm-bytes] [--vocab-size N] "
                "[--weight-scale X] [--block-count N] [--rms-eps X] [--experts N] [--experts-used K] [--splits] "
                "[--engram-parts] [--ple-parts e4m3|iq4_nl] [--engram-table 0|1] [--kpool-tail 0|1] [--nextn N] "
                "[--mtp-sidecar] [--decision N] [--variant base|dflash2|vevediro|dspark|ml4|dsv4|dsv41] [--d2t N] "
                "[--own-head 0|1]\n"
                "       tiny_model_writer --list\n"
                "Writes a tiny model file of the test kit's row (ROdIV by default) and prints its path.\n");
}

// One line naming the option and the one most likely meant; status 2.
int unknown_option(const char * a) {
    fprintf(stderr, "tiny_model_writer: unknown option '%s'%s\n", a, runtime::did_you_mean(a, kOptions).c_str());
    return 2;
}

// The file that could not be written and why (errno of the failed call,
// when the writer left one).
int write_failed(const std::string & path, int err) {
    fprintf(stderr, "tiny_model_writer: cannot write '%s': %s\n", path.c_str(),
            err != 0 ? strerror(err) : "the file could not be written");
    return 1;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (const std::string & a : gguf_test_files::tiny_arch_names()) {
            printf("%s\n", a.c_str());
        }
        return 0;
    }
    if (argc < 2) {
        fprintf(stderr, "tiny_model_writer: a PATH is required (tiny_model_writer --help)\n");
        return 2;
    }
    // An option in the path's place would otherwise become a model file of that name.
    if (argv[1][0] == '-') {
        return unknown_option(argv[1]);
    }
    gguf_test_files::TinyModel m;
    bool                       splits = false;
    bool                       parts  = false;
    std::string                ple_parts;  // qwen4exp's part files: "e4m3" or "iq4_nl"
    bool                       mtp    = false;
    // the row first, so that the other options change its values
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--arch") == 0) {
            try {
                m = gguf_test_files::tiny_arch_row(argv[i + 1]);
            } catch (const std::exception & e) {
                fprintf(stderr, "%s\n", e.what());
                return 2;
            }
        }
    }
    for (int i = 2; i < argc; ++i) {
        const char * a     = argv[i];
        const char * value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--splits") == 0) {
            splits = true;
            continue;
        }
        if (strcmp(a, "--engram-parts") == 0) {
            parts = true;
            continue;
        }
        if (strcmp(a, "--mtp-sidecar") == 0) {
            mtp = true;
            continue;
        }
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (!value) {
            bool known = false;
            for (const char * o : kOptions) {
                known = known || strcmp(o, a) == 0;
            }
            if (!known) {
                return unknown_option(a);
            }
            fprintf(stderr, "tiny_model_writer: %s needs a value\n", a);
            return 2;
        }
        ++i;
        if (strcmp(a, "--arch") == 0) {
            continue;
        } else if (strcmp(a, "--type") == 0) {
            // of the matrices (norms stay f32)
            const dade_type types[] = { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_Q8_0, DADE_TYPE_Q4_0 };
            bool            found   = false;
            for (dade_type t : types) {
                if (strcmp(value, dade_type_name(t)) == 0) {
                    m.type = t;
                    found  = true;
                }
            }
            if (!found) {
                fprintf(stderr, "unknown weight type %s (f32, f16, q8_0 or q4_0)\n", value);
                return 2;
            }
        } else if (strcmp(a, "--layers") == 0) {
            m.n_layer = atoi(value);
        } else if (strcmp(a, "--embd") == 0) {
            m.n_embd = atoi(value);
        } else if (strcmp(a, "--heads") == 0) {
            m.n_head = atoi(value);
        } else if (strcmp(a, "--heads-kv") == 0) {
            m.n_head_kv = atoi(value);
        } else if (strcmp(a, "--ff") == 0) {
            m.n_ff = atoi(value);
        } else if (strcmp(a, "--vocab") == 0) {
            m.vocab = value;
        } else if (strcmp(a, "--vocab-size") == 0) {
            m.n_vocab = atoi(value);
        } else if (strcmp(a, "--weight-scale") == 0) {
            m.weight_scale = (float) atof(value);
        } else if (strcmp(a, "--block-count") == 0) {
            m.block_count = atoi(value);
        } else if (strcmp(a, "--experts") == 0) {
            m.n_expert = atoi(value);
        } else if (strcmp(a, "--decision") == 0) {
            m.n_decision = atoi(value);
        } else if (strcmp(a, "--experts-used") == 0) {
            m.n_expert_used = atoi(value);
        } else if (strcmp(a, "--ple-parts") == 0) {
            if (strcmp(value, "e4m3") != 0 && strcmp(value, "iq4_nl") != 0) {
                fprintf(stderr, "--ple-parts is e4m3 or iq4_nl, not %s\n", value);
                return 2;
            }
            ple_parts = value;
        } else if (strcmp(a, "--engram-table") == 0) {
            m.engram_table = atoi(value) != 0;
        } else if (strcmp(a, "--kpool-tail") == 0) {
            m.kpool_tail = atoi(value) != 0;
        } else if (strcmp(a, "--nextn") == 0) {
            m.n_nextn = atoi(value);
        } else if (strcmp(a, "--variant") == 0) {
            m.dflash_variant = value;
        } else if (strcmp(a, "--d2t") == 0) {
            m.n_d2t = atoi(value);
        } else if (strcmp(a, "--own-head") == 0) {
            m.own_embd = m.with_output = atoi(value) != 0;
        } else if (strcmp(a, "--rms-eps") == 0) {
            m.rms_eps = strtof(value, nullptr);  // "nan", "inf" and "-inf" too
        } else {
            return unknown_option(a);
        }
    }
    const std::string bad = gguf_test_files::tiny_model_size_error(m);
    if (!bad.empty()) {
        fprintf(stderr, "%s\n", bad.c_str());
        return 2;
    }
    if (parts && (m.engram_layers.empty() || splits)) {
        fprintf(stderr, "--engram-parts needs a single file of a model with Engram layers (arch %s)\n",
                m.arch.c_str());
        return 2;
    }
    if (mtp) {
        // the row's NextN blocks alone; the row written with --nextn 0 is
        // the trunk they draft for
        if (splits || parts || !gguf_test_files::write_tiny_mtp_sidecar(argv[1], m)) {
            fprintf(stderr, "--mtp-sidecar writes one file of a row with NextN blocks (arch %s)\n", m.arch.c_str());
            return 2;
        }
        printf("%s\n", argv[1]);
        return 0;
    }
    if (splits) {
        const std::vector<std::string> files = gguf_test_files::write_tiny_model_splits(argv[1], m);
        if (files.empty()) {
            return write_failed(argv[1], errno);
        }
        for (const std::string & f : files) {
            printf("%s\n", f.c_str());
        }
        return 0;
    }
    errno = 0;
    if (!gguf_test_files::write_tiny_model(argv[1], m)) {
        return write_failed(argv[1], errno);
    }
    printf("%s\n", argv[1]);
    if (!ple_parts.empty()) {
        std::string prefix = argv[1];
        if (prefix.size() > 5 && prefix.compare(prefix.size() - 5, 5, ".gguf") == 0) {
            prefix.resize(prefix.size() - 5);
        }
        const std::vector<std::string> files =
            gguf_test_files::write_tiny_q4x_parts(prefix + ".", m, ple_parts == "iq4_nl");
        if (files.empty()) {
            return write_failed(prefix + ".ple-0.gguf", errno);
        }
        for (const std::string & f : files) {
            printf("%s\n", f.c_str());
        }
    }
    if (parts) {
        std::string prefix = argv[1];
        if (prefix.size() > 5 && prefix.compare(prefix.size() - 5, 5, ".gguf") == 0) {
            prefix.resize(prefix.size() - 5);
        }
        const std::vector<std::string> files = gguf_test_files::write_tiny_hyf_parts(prefix + ".", m);
        if (files.empty()) {
            return write_failed(prefix + ".engram-0.gguf", errno);
        }
        for (const std::string & f : files) {
            printf("%s\n", f.c_str());
        }
    }
    return 0;
}
