// Safetensors header scanner and writer.
//
// The scanner reads the header the way the files' writers produce it and no
// further: tensor entries take exactly "dtype", "shape" and "data_offsets";
// strings take a backslash as "the next byte literally" (enough for escaped
// quotes and backslashes, the only escapes names need); numbers are
// integers. Everything it reads from the file is bounded before use: the
// header length by the file size, skipped values by a nesting depth, dims
// and offsets by their sign.
//
// The writer builds the whole header first, so that every check runs before
// anything is created, and writes through an output file (output_file.h):
// a file is replaced only after every write and the close have succeeded.
#include "framework/io/safetensors.h"

#include "framework/io/filesystem.h"
#include "framework/io/output_file.h"
#include "framework/io/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace engine::io {

namespace fs = std::filesystem;

namespace {

// Moves a safetensors header between its file form and the two sides that use it, an index for
// readers and a list of entries for writers. On load, the length prefix is read and bounded, the
// header text is read whole, and one pass of the scanner fills the index while tensor data stays
// unread. On write, the header is built from the same entry list whose bytes are then streamed
// after it, so the offsets hold only if both walks keep one order. Errors found by the code here
// are thrown as runtime_error through one helper, leaving no partial result to return.
[[noreturn]] void fail(const std::string & message) { throw std::runtime_error(message); }

// Accepts a minus anywhere in a run, not just in front; whether the run is a number is decided in
// read_integer. A plus sign, a dot or an exponent ends the run.
bool is_integer_char(char c) { return (c >= '0' && c <= '9') || c == '-'; }

// A single forward pass over the text with one cursor and no backtracking. pos_ never passes the
// end of the text, because each advance follows a check that a character is there; a new method
// has to keep that, since text_[pos_] is read unchecked.
class HeaderScanner {
public:
    // Only a view is held, so the caller's text must outlive the scanner. The strings handed out
    // are copies and do not depend on it.
    explicit HeaderScanner(std::string_view text) : text_(text) {}

    // Alternates between keys and values until the closing brace of the outer object. An empty
    // text fails at the first expect, while "{}" returns with nothing added.
    void scan(SafeTensorIndex & index) {
        expect('{');
        for (;;) {
            skip_space();
            if (peek() == '}') {
                return;  // whatever follows (padding or not) is not examined
            }
            const std::string key = read_string();
            expect(':');
            if (key == "__metadata__") {
                skip_space();
                if (peek() == '{') {
                    // Assignment, not a merge: a second "__metadata__" object replaces the pairs
                    // of the first, unlike tensors, where the earlier entry stays.
                    index.metadata = read_string_map();
                } else {
                    // A value that is not an object is stepped over and leaves index.metadata as
                    // it was. It starts at depth 0, the outermost level of the nesting count.
                    skip_value(0);
                }
                skip_space();
                // Stricter than after a tensor entry: here a comma or closing brace must follow.
                // The at_end test also makes the next() below valid.
                if (at_end() || (peek() != ',' && peek() != '}')) {
                    fail("invalid safetensors metadata object");
                }
                if (next() == '}') {
                    return;
                }
                continue;
            }
            SafeTensorInfo info = read_tensor_entry(key);
            index.tensors.emplace(key, std::move(info));  // the first entry of a name wins
            skip_space();
            if (peek() == '}') {
                return;
            }
            if (peek() == ',') {
                ++pos_;
            }
            // any other character: the next key is read directly
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // NUL at the end: never one of the characters the scanner looks for
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Precondition: not at the end. Callers test at_end() first, as there is no check here.
    char next() { return text_[pos_++]; }

    void skip_space() {
        while (!at_end() && is_ascii_whitespace(text_[pos_])) {
            ++pos_;
        }
    }

    void expect(char c) {
        skip_space();
        if (at_end() || text_[pos_] != c) {
            fail(std::string("expected '") + c + "'");
        }
        ++pos_;
    }

    // Returns the bytes between the quotes with each backslash dropped and its follower kept: the
    // text "a\"b" gives a"b, and \n gives the letter n, not a line break. Taking the follower
    // unexamined is what keeps an escaped quote from ending the string.
    std::string read_string() {
        skip_space();
        if (at_end() || text_[pos_] != '"') {
            fail("expected json string");
        }
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) {
                fail("unterminated json string");
            }
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (at_end()) {
                    fail("invalid string escape");
                }
                out.push_back(text_[pos_++]);
            } else {
                out.push_back(c);
            }
        }
    }

    // Takes the longest run of digits and minus signs and leaves the cursor just past it, so a
    // caller sees whatever stopped the run. For "12]" it returns 12 with the cursor on the
    // bracket.
    int64_t read_integer() {
        skip_space();
        const size_t begin = pos_;
        while (!at_end() && is_integer_char(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == begin) {
            fail("expected integer");
        }
        // std::stoll reads the leading number of the run; a run like "-" or
        // a value beyond 64 bits is refused naming the text.
        const std::string run(text_.substr(begin, pos_ - begin));
        try {
            return std::stoll(run, nullptr, 10);
        } catch (const std::exception &) {
            fail("invalid safetensors header integer: " + run);
        }
    }

    // "[]" gives an empty vector, which as a shape means no dims. The closing bracket is looked
    // for at the top of each round, so "[2,3,]" gives 2 and 3 like "[2,3]"; two commas in a row
    // fail in read_integer.
    std::vector<int64_t> read_integer_array() {
        skip_space();
        if (at_end() || text_[pos_] != '[') {
            fail("expected '['");
        }
        ++pos_;
        std::vector<int64_t> values;
        for (;;) {
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return values;
            }
            values.push_back(read_integer());
            skip_space();
            if (at_end()) {
                fail("invalid integer array");
            }
            const char c = next();
            if (c == ']') {
                return values;
            }
            if (c != ',') {
                fail("invalid integer array");
            }
        }
    }

    // Values must be strings: {"a":1} is refused by read_string, even though a "__metadata__" that
    // is no object at all is merely skipped. A trailing comma is accepted.
    std::unordered_map<std::string, std::string> read_string_map() {
        expect('{');
        std::unordered_map<std::string, std::string> map;
        for (;;) {
            skip_space();
            if (peek() == '}') {
                ++pos_;
                return map;
            }
            std::string key = read_string();
            expect(':');
            std::string value = read_string();
            map.emplace(std::move(key), std::move(value));  // the first wins
            skip_space();
            if (at_end()) {
                fail("invalid string map object");
            }
            const char c = next();
            if (c == '}') {
                return map;
            }
            if (c != ',') {
                fail("invalid string map object");
            }
        }
    }

    // Fields may come in any order, and a repeated one overwrites the earlier. At least one is
    // needed, and a comma must be followed by another, because each round begins by reading a
    // field name.
    SafeTensorInfo read_tensor_entry(const std::string & name) {
        SafeTensorInfo info;
        info.name = name;
        expect('{');
        for (;;) {
            const std::string field = read_string();
            expect(':');
            if (field == "dtype") {
                info.dtype = read_string();
            } else if (field == "shape") {
                info.shape = read_integer_array();
                // Every later size is a product of the dims: one that
                // leaves 63 bits is refused here, once.
                int64_t count = 1;
                // The product is only tested, then dropped. It starts at 1, so an empty shape
                // counts one element and [2,3] counts 6, while [4294967296,2147483648] reaches
                // 2^63 and is refused.
                for (const int64_t dim : info.shape) {
                    if (dim < 0) {
                        fail("safetensors shape dimensions must be non-negative: " + name);
                    }
                    if (__builtin_mul_overflow(count, dim, &count)) {
                        fail("safetensors shape element count overflows 64 bits: " + name);
                    }
                }
            } else if (field == "data_offsets") {
                const std::vector<int64_t> offsets = read_integer_array();
                if (offsets.size() != 2) {
                    fail("safetensors data_offsets must contain 2 entries");
                }
                if (offsets[0] < 0 || offsets[1] < 0) {
                    fail("safetensors data_offsets must be non-negative: " + name);
                }
                // Equal offsets pass and describe a tensor without bytes. With this order kept,
                // data_end - data_begin cannot wrap in unsigned arithmetic.
                if (offsets[1] < offsets[0]) {
                    fail("safetensors data_offsets must be ordered begin <= end: " + name);
                }
                info.data_begin = static_cast<uint64_t>(offsets[0]);
                info.data_end = static_cast<uint64_t>(offsets[1]);
            } else {
                fail("unsupported safetensors header field: " + field);
            }
            skip_space();
            if (at_end()) {
                fail("invalid safetensors tensor object");
            }
            const char c = next();
            if (c == '}') {
                return info;
            }
            if (c != ',') {
                fail("invalid safetensors tensor object");
            }
        }
    }

    // Moves the cursor only on a match, so skip_value can try one word after another from the same
    // place. Just the prefix is compared; for "trueish" the rest is left for the caller, which
    // finds no comma or closing bracket and fails.
    bool skip_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Skips one value of any kind inside "__metadata__"; containers nest at
    // most kSafetensorsMaxSkipDepth deep, so a hostile header cannot run
    // the stack out.
    void skip_value(int depth) {
        skip_space();
        if (at_end()) {
            fail("unexpected end of json while skipping value");
        }
        const char c = text_[pos_];
        if (c == '"') {
            read_string();
        } else if (c == '{' || c == '[') {
            // Only containers are counted. The outermost one has depth 0, so with a limit of 64
            // the depths 0 to 63 are entered and a 65th nested bracket is refused; a string or
            // number inside the 64th is still read.
            if (depth >= kSafetensorsMaxSkipDepth) {
                fail("json nesting is too deep while skipping value: more than " +
                     std::to_string(kSafetensorsMaxSkipDepth) + " levels");
            }
            ++pos_;
            if (c == '{') {
                skip_container(depth, '}', "invalid json object while skipping value", true);
            } else {
                skip_container(depth, ']', "invalid json array while skipping value", false);
            }
        } else if (is_integer_char(c)) {
            // A fraction such as 1.5 is read up to the dot, which the caller then refuses as
            // neither comma nor closing bracket.
            read_integer();
        } else if (!skip_word("true") && !skip_word("false") && !skip_word("null")) {
            fail("unsupported json value while skipping");
        }
    }

    // The members or elements after the opening bracket, up to and
    // including the closing one; a trailing comma is accepted.
    void skip_container(int depth, char close, const char * message, bool keyed) {
        for (;;) {
            skip_space();
            if (at_end()) {
                fail(message);
            }
            if (text_[pos_] == close) {
                ++pos_;
                return;
            }
            if (keyed) {
                read_string();
                expect(':');
            }
            // The one place depth grows: skip_value and skip_container call each other, and
            // passing depth unchanged would leave that recursion unbounded.
            skip_value(depth + 1);
            skip_space();
            if (at_end()) {
                fail(message);
            }
            const char c = next();
            if (c == close) {
                return;
            }
            if (c != ',') {
                fail(message);
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Goes from the highest byte down, so the result does not depend on the host's byte order. Bytes
// 10 01 00 00 00 00 00 00 (hex) give 0x0110, which is 272.
uint64_t read_u64_le(const unsigned char * p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// Adds to the index it is given: tensors already there stay and win over entries of the same name,
// and path and data_offset are not touched. When it throws, entries scanned so far remain in the
// index.
void scan_safetensors_header(std::string_view header, SafeTensorIndex & index) {
    HeaderScanner(header).scan(index);
}

SafeTensorIndex load_safetensors_index(const fs::path & path) {
    const FileDescriptor fd = open_regular_file(path, "safetensors file");
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        fail("failed to open safetensors file: " + path.native() +
             "; the file may be missing, malformed, or placed in the wrong location");
    }
    // Fills the whole buffer or returns false. pread may deliver less than asked, so it loops from
    // where it stopped; a return of 0 means the file ended early and counts as failure.
    const auto read_at = [&](void * dst, size_t size, uint64_t offset) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd.get(), static_cast<char *>(dst) + done, size - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    };
    unsigned char length_bytes[8];
    if (!read_at(length_bytes, 8, 0)) {
        fail("failed to read safetensors header length: " + path.native());
    }
    const uint64_t n = read_u64_le(length_bytes);

    // The length comes from the file: it is bounded by what the file holds
    // (and by the format's maximum) before anything is allocated for it.
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Must come before the next check, where file_size - 8 would wrap to a huge value for a
    // shorter file and let any length through.
    if (file_size < 8) {
        fail("failed to read safetensors header length: " + path.native());
    }
    // The prefix itself takes 8 bytes: in a file of 100 bytes a length of 92 is the largest
    // accepted, and 93 is refused.
    if (n > file_size - 8) {
        fail("safetensors header length " + std::to_string(n) + " exceeds the file size " +
             std::to_string(file_size) + ": " + path.native());
    }
    if (n > kSafetensorsMaxHeaderBytes) {
        fail("safetensors header length " + std::to_string(n) + " exceeds the maximum of " +
             std::to_string(kSafetensorsMaxHeaderBytes) + " bytes: " + path.native());
    }
    std::string header(static_cast<size_t>(n), '\0');
    if (n > 0 && !read_at(header.data(), header.size(), 8)) {
        fail("failed to read safetensors header: " + path.native());
    }

    SafeTensorIndex index;
    index.path = fs::weakly_canonical(path);
    // Cannot overflow, as n was bounded above. Tensor offsets count from this position, so a
    // tensor's bytes start in the file at data_offset + data_begin.
    index.data_offset = n + 8;
    scan_safetensors_header(header, index);
    return index;
}

// ---------------------------------------------------------------- writer

namespace {

void append_integers(std::string & out, const int64_t * values, size_t count) {
    out.push_back('[');
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out += std::to_string(values[i]);
    }
    out.push_back(']');
}

}  // namespace

// Lays the tensors end to end in entry order, without gaps. One entry "w" of type F32, shape [2]
// and 8 bytes gives {"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}, 54 characters, padded
// with two spaces to 56. Offsets follow from the byte counts alone; shape and dtype are not
// compared with them.
std::string build_safetensors_header(const std::vector<SafeTensorWriteEntry> & entries,
                                     const SafeTensorMetadata & metadata) {
    if (entries.empty()) {
        fail("safetensors writer requires at least one tensor");
    }
    // Holds views of the names inside entries, which stay in place for the whole call.
    std::unordered_set<std::string_view> seen;
    std::string header = "{";
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        for (size_t i = 0; i < metadata.size(); ++i) {
            if (i > 0) {
                header.push_back(',');
            }
            append_json_string(header, metadata[i].first);
            header.push_back(':');
            append_json_string(header, metadata[i].second);
        }
        header.push_back('}');
    }
    uint64_t offset = 0;
    for (const SafeTensorWriteEntry & e : entries) {
        if (e.name.empty() || e.dtype.empty()) {
            fail("safetensors writer received an unnamed tensor or dtype");
        }
        if (!seen.insert(e.name).second) {
            fail("safetensors writer received duplicate tensor: " + e.name);
        }
        for (const int64_t dim : e.shape) {
            if (dim < 0) {
                fail("safetensors writer received negative shape dimension: " + e.name);
            }
        }
        const uint64_t size = e.bytes.size();
        // The first test keeps offset + size from wrapping, so the second can be trusted to
        // compare the true sum. The signed limit is what makes the casts below exact and keeps the
        // offsets readable by the scanner, which parses signed integers.
        if (size > std::numeric_limits<uint64_t>::max() - offset ||
            offset + size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            fail("safetensors writer data section is too large at tensor: " + e.name);
        }
        // Begin is inclusive and end exclusive: entries of 12 and 4 bytes get [0,12] and [12,16].
        const int64_t offsets[2] = {static_cast<int64_t>(offset), static_cast<int64_t>(offset + size)};
        offset += size;

        // Longer than the opening brace means that metadata or an earlier tensor is already there
        // and needs a comma after it.
        if (header.size() > 1) {
            header.push_back(',');
        }
        append_json_string(header, e.name);
        header += ":{\"dtype\":";
        append_json_string(header, e.dtype);
        header += ",\"shape\":";
        append_integers(header, e.shape.data(), e.shape.size());
        header += ",\"data_offsets\":";
        append_integers(header, offsets, 2);
        header.push_back('}');
    }
    header.push_back('}');
    // The outer modulo turns a full step of 8 into none: 61 characters get 3 spaces, 64 get 0.
    // With the 8-byte length in front, the data section then starts at a multiple of 8. The spaces
    // count towards the stored length.
    header.append((8 - header.size() % 8) % 8, ' ');
    return header;
}

void write_safetensors_file(const fs::path & path, const std::vector<SafeTensorWriteEntry> & entries,
                            const SafeTensorMetadata & metadata) {
    // Comes first so that a refused entry list creates neither a directory nor a file.
    const std::string header = build_safetensors_header(entries, metadata);

    // A bare file name has an empty parent path, and there is no directory to create for it.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    OutputFile out(path, OutputFileWords::of("safetensors output file"));
    unsigned char length[8];
    uint64_t n = header.size();
    // Least significant byte first, the reverse of read_u64_le: 272 is stored as 10 01 (hex) and
    // six zero bytes. The loop uses n up, leaving it 0.
    for (unsigned char & b : length) {
        b = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    out.write(length, sizeof length);
    out.write(header);
    // Must follow the order in which the header assigned offsets, with nothing written in between.
    for (const SafeTensorWriteEntry & e : entries) {
        out.write(e.bytes.data(), e.bytes.size());
    }
    // Without this call the destructor of out would remove the temporary and a target file would
    // stay as it was, which is also what happens when a write above throws.
    out.commit();
}

}  // namespace engine::io
