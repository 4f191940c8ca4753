// Shared helpers of the tests: running the built programs, files in a
// scratch directory, and PNG streams assembled chunk by chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

using bytes = std::vector<std::uint8_t>;

struct run_result {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs a program with the given arguments (argv[0] included) and standard
// input, and collects everything it prints.
run_result run(const std::vector<std::string> &argv, const bytes &input = {});

// Runs a program with a terminal (a pseudo-terminal in raw mode, `columns`
// wide) as its standard input when tty_stdin is set, else an empty pipe, and
// as its standard error when tty_stderr is set.  What the program wrote to
// the terminal is returned in err, whichever it was written to; with a
// pipe for standard error, err holds that.
run_result run_on_terminal(const std::vector<std::string> &argv, bool tty_stdin, bool tty_stderr,
                           unsigned short columns = 80);

// The quillon under test with the given arguments (argv[0] is its path),
// and the same run with dir as its working directory.
run_result quillon(const std::vector<std::string> &args, const bytes &input = {});
run_result quillon_in(const std::string &dir, const std::vector<std::string> &args, const bytes &input = {});

// A run of the quillon under test writing one output file: what it printed
// and the file's bytes (empty when none was written).  The output is
// removed first; options go before --out=OUTPUT INPUT.
struct file_outcome {
  int status;
  std::string out;
  std::string err;
  bytes png;
};
file_outcome check(const std::vector<std::string> &options, const std::string &input, const std::string &output);

// Lines of a text, without their newlines.
std::vector<std::string> lines(const std::string &text);

// Whole-file helpers; read_file returns an empty vector for a missing file.
bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bool file_exists(const std::string &path);

// Temporary outputs being written in dir: the named ones (.quillon-*) and
// the unnamed ones that a process of this user holds open there.
int outputs_under_way(const std::string &dir);

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_dir {
public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// PNG building blocks.
inline const bytes png_signature = {137, 80, 78, 71, 13, 10, 26, 10};

std::uint32_t crc32_of(const std::string &type, const bytes &data);
void put32(bytes &out, std::uint32_t v);
std::uint32_t get32(const bytes &in, std::size_t at);

// One chunk: length, type, data and CRC.  The length and the CRC are
// the true ones unless given.
bytes chunk(const std::string &type, const bytes &data);
bytes chunk_with(const std::string &type, const bytes &data, std::uint32_t length, std::uint32_t crc);

// The 13 data bytes of an IHDR chunk.
bytes ihdr_data(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t color_type,
                std::uint8_t interlace = 0, std::uint8_t compression = 0, std::uint8_t filter = 0);

// zlib's compress2 with a chosen level and window bits (8 to 15).
bytes deflate(const bytes &raw, int level = 9, int window_bits = 15, int strategy = 0);

// A complete small PNG: signature, IHDR, the given middle chunks, one IDAT
// holding the compressed zero-filtered rows of a greyscale 8-bit image, IEND.
bytes tiny_png(std::uint32_t width, std::uint32_t height, const std::vector<bytes> &middle = {});

// A small animation: 8 by 4 grey pixels, an acTL declaring `frames`
// frames, the first of them the image data (its fcTL before IDAT), each
// later one an fcTL and an fdAT with the frame's own zlib stream; sequence
// numbers and CRCs are right.  With broken_frame the last fdAT holds an
// invalid zlib stream under a good CRC.
bytes tiny_apng(std::uint32_t frames, bool broken_frame = false);

// One frame after the image data of an animation made by write_apng: its
// region, operations, the zlib stream of its rows (8-bit grey, filter type
// 0, each row the same pseudo-random bytes unless raw is given) split over
// `parts` fdAT chunks, with the header recording `window_bits` (fewer than
// the stream needs: too far back) and its check bits wrong on request.
struct apng_frame {
  std::uint32_t width = 8, height = 4, x = 0, y = 0;
  std::uint8_t dispose = 0, blend = 0;
  int parts = 1;
  int window_bits = 15;
  bool wrong_check = false;
  bytes raw; // the inflated rows when not empty
};
// An animation of a width by height 8-bit grey image: acTL (declaring
// frames.size() + 1 frames unless declared >= 0), an fcTL before IDAT, the
// image data, then each frame; sequence numbers and CRCs right.
bytes write_apng(std::uint32_t width, std::uint32_t height, const std::vector<apng_frame> &frames,
                 std::int64_t declared = -1);

// Splits a PNG stream into its chunks (signature excluded); each entry holds
// the whole chunk with length, type and CRC.  Stops at the first chunk that
// does not fit in the stream.
struct chunk_view {
  std::size_t offset;   // of the length field within the stream
  std::uint32_t length;
  std::string type;
};
std::vector<chunk_view> chunks_of(const bytes &png);

bytes concat(const std::vector<bytes> &parts);

// Writes a deflate stream bit by bit: fields least significant bit first,
// Huffman codes most significant bit first.
class bit_writer {
public:
  void bits(unsigned value, int n) {
    for (int i = 0; i < n; ++i) bit((value >> i) & 1U);
  }
  void code(unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1U);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  void byte(std::uint8_t b) {
    align();
    out_.push_back(b);
  }
  bytes take() {
    align();
    return out_;
  }

private:
  void bit(unsigned b) {
    if (used_ == 0) out_.push_back(0);
    out_.back() = static_cast<std::uint8_t>(out_.back() | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  bytes out_;
  int used_ = 0;
};


// The path of a file or folder of the test corpus kept in tests/corpus;
// throws, and so fails the test with the path it looked for, when it is
// not there.
std::string corpus(const std::string &relative);

// A corpus file with the CRC of its second chunk damaged: read to its end
// with CRC_ERROR (0x02) and written out repaired, as the corpus file itself.
bytes bad_crc_copy(const std::string &name);

// Decodes a PNG file with libpng into 16-bit linear RGBA pixels; false when
// libpng cannot read it.  Two files show the same image when their pixels
// and sizes are equal.
struct image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> pixels;
  bool operator==(const image &) const = default;
};
bool decode_png(const std::string &path, image &result);

} // namespace testutil
