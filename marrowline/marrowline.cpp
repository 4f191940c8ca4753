// marrowline: copies a PNG stream from standard input to standard output,
// chunk by chunk, and repairs iTXt chunks whose recorded length is smaller
// than their true one.  Such a length is grown one byte at a time until the
// four bytes after the data hold the CRC of type and data; every other byte
// is passed on as it came.  Nothing after IEND is copied.  The program takes
// no arguments besides --help and --version.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::uint32_t png_iTXt = 0x69545874;
constexpr std::uint32_t png_IEND = 0x49454E44;
constexpr std::size_t signature_size = 8;
constexpr std::size_t header_size = 8;  // length and type
constexpr std::size_t crc_size = 4;

// Holds one iTXt chunk as read: header, data and the bytes taken as its CRC.
constexpr std::size_t chunk_buffer_size = 500000;
constexpr std::uint32_t repair_limit = chunk_buffer_size - header_size - crc_size;
constexpr std::size_t copy_block_size = 65536;

std::uint8_t chunk_buffer[chunk_buffer_size];
std::uint8_t copy_block[copy_block_size];

[[noreturn]] void write_failed() {
  std::fprintf(stderr, "marrowline: write error: %s\n", std::strerror(errno));
  std::exit(1);
}

// The first read error on standard input, 0 while there is none; the run
// then ends as at the end of the input, and the program with status 1.
int read_errno = 0;

void note_read_error() {
  if (read_errno == 0 && std::ferror(stdin)) read_errno = errno != 0 ? errno : EIO;
}

std::size_t get(std::uint8_t *bytes, std::size_t count) {
  const std::size_t got = std::fread(bytes, 1, count, stdin);
  if (got < count) note_read_error();
  return got;
}

int get_byte() {
  const int c = std::getc(stdin);
  if (c == EOF) note_read_error();
  return c;
}

void put(const std::uint8_t *bytes, std::size_t count) {
  if (count != 0 && std::fwrite(bytes, 1, count, stdout) != count) write_failed();
}

// Chunk lengths and CRCs are stored most significant byte first.
std::uint32_t load_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Copies up to count bytes; false when the input ended first.
bool copy(std::uint64_t count) {
  while (count > 0) {
    const std::size_t want = count < copy_block_size ? static_cast<std::size_t>(count) : copy_block_size;
    const std::size_t got = get(copy_block, want);
    put(copy_block, got);
    if (got < want) return false;
    count -= got;
  }
  return true;
}

void copy_rest() {
  while (copy(copy_block_size)) {
  }
}

// The header is in chunk_buffer[0..7].  Returns false when the run is over:
// a chunk that cannot be repaired is written as read, with its own length,
// and the rest of the input follows it untouched, since no later chunk
// boundary can be trusted.
bool repair_itxt(std::uint32_t length) {
  const std::size_t want = std::size_t{length} + crc_size;
  const std::size_t got = get(chunk_buffer + header_size, want);
  if (got < want) {
    put(chunk_buffer, header_size + got);
    return false;
  }
  // The CRC covers the type and the data, not the length.
  uLong crc = crc32(crc32(0, nullptr, 0), chunk_buffer + 4, static_cast<uInt>(length) + 4);
  while (load_be32(chunk_buffer + length + header_size) != crc) {
    // The first presumed CRC byte becomes the last data byte.
    ++length;
    int c = EOF;
    if (length >= repair_limit || (c = get_byte()) == EOF) {
      put(chunk_buffer, std::size_t{length} + header_size + crc_size - 1);
      copy_rest();
      return false;
    }
    chunk_buffer[length + header_size + crc_size - 1] = static_cast<std::uint8_t>(c);
    crc = crc32(crc, chunk_buffer + length + header_size - 1, 1);
  }
  store_be32(chunk_buffer, length);
  put(chunk_buffer, std::size_t{length} + header_size + crc_size);
  return true;
}

void run() {
  // The signature is passed on whatever it holds.
  for (std::size_t i = 0; i < signature_size; ++i) {
    const int c = get_byte();
    if (c == EOF) return;
    if (std::putc(c, stdout) == EOF) write_failed();
  }
  for (;;) {
    // An incomplete header is dropped: it cannot start a chunk.
    if (get(chunk_buffer, header_size) < header_size) return;
    const std::uint32_t length = load_be32(chunk_buffer);
    const std::uint32_t type = load_be32(chunk_buffer + 4);
    if (type == png_iTXt && length < repair_limit) {
      if (!repair_itxt(length)) return;
      continue;
    }
    put(chunk_buffer, header_size);
    if (!copy(std::uint64_t{length} + crc_size) || type == png_IEND) return;
  }
}

constexpr char usage_line[] = "usage: marrowline < in.png > out.png\n";
constexpr char usage_note[] = "marrowline reads a PNG stream on standard input and takes no file arguments;\n"
                              "the repaired stream goes to standard output.\n";

// Status of a run that could not start: a wrong argument, or nothing to read.
constexpr int EXIT_USAGE = 2;

// --help and --version answer on standard output; any other argument is a
// mistake, most often a file name given where standard input is read.
void arguments(int argc, char **argv) {
  if (argc < 2) return;
  int status = EXIT_USAGE;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage_line, stdout);
    std::fputs(usage_note, stdout);
    status = 0;
  } else if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("marrowline %s\n", QUILLON_VERSION);
    status = 0;
  } else {
    std::fputs(usage_line, stderr);
    std::fputs(usage_note, stderr);
  }
  if (status == 0 && std::fflush(stdout) != 0) write_failed();
  std::exit(status);
}

} // namespace

int main(int argc, char **argv) {
  arguments(argc, argv);
  // Waiting for a PNG stream typed on a terminal would look like a hang.
  if (isatty(fileno(stdin)) != 0) {
    std::fputs("marrowline: standard input is a terminal, not a PNG stream\n", stderr);
    std::fputs(usage_line, stderr);
    return EXIT_USAGE;
  }
  // A closed pipe must show as a write error, not end the program unseen.
  std::signal(SIGPIPE, SIG_IGN);
  run();
  if (std::fflush(stdout) != 0 || std::fclose(stdout) != 0) write_failed();
  if (read_errno != 0) {
    std::fprintf(stderr, "marrowline: read error: %s\n", std::strerror(read_errno));
    return 1;
  }
  return 0;
}
