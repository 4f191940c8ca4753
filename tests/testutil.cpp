/*
 * Starts programs and collects what they print, and builds, splits and decodes the PNG data the
 * tests feed them. The runners fork a child wired to pipes or a pseudo-terminal, drain its outputs
 * in one poll loop, and reap it only once those outputs have ended. The PNG builders are layered:
 * put32 and crc32_of serve chunk_with and chunk, and whole streams are joined from finished
 * chunks. Animations also carry a running sequence number, so the order in which their parts are
 * made matters. Setup failures such as pipe or fork throw, while a program that fails shows up in
 * the returned status.
 */
#include "testutil.h"

#include <algorithm>

#include "base/records.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

namespace testutil {

namespace {

// Appends what one read of fd gives; false at its end (or, for the master
// side of a terminal whose other side is closed, at EIO).
bool read_into(int fd, std::string &text) {
  char buf[65536];
  const ssize_t got = read(fd, buf, sizeof buf);
  // Zero is the end of the stream and a negative result an error; both make the caller close the
  // descriptor. Callers come here only after poll reported the descriptor, one read per turn, so
  // longer output is gathered over several turns.
  if (got <= 0) return false;
  text.append(buf, static_cast<std::size_t>(got));
  return true;
}

} // namespace

// Feeds input and drains both outputs in the same loop, so neither side can block the other on a
// full pipe. argv must not be empty, and argv[0] must be a path, since execv does not search PATH.
run_result run(const std::vector<std::string> &argv, const bytes &input) {
  // A program that stops reading its input early must not end the test
  // with SIGPIPE; the program itself gets the default disposition back.
  static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // An ignored signal stays ignored across execv, so it has to be reset here, before the program
    // starts.
    std::signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] above all: while it held that write end, its own
    // standard input would never end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process, which would otherwise be flushed twice.
    _exit(127);
  }
  // The parent gives up the child's ends; holding out[1] or err[1] open would keep the reads below
  // from ever seeing the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A blocking write of more than the pipe has room for would stall here while the program may
  // itself be waiting for its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  run_result r;
  std::size_t sent = 0;
  bool in_open = true;
  if (input.empty()) { close(in[1]); in_open = false; }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    // Each index is the descriptor's slot in this turn's array, or -1 when it is already closed.
    // With the input done and both outputs open, out takes slot 0, err slot 1, and n is 2.
    int n = 0, io = -1, oo = -1, eo = -1;
    if (in_open) { io = n; fds[n++] = {in[1], POLLOUT, 0}; }
    if (out_open) { oo = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { eo = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // An error other than a full pipe, such as EPIPE once the program has closed its input,
      // counts the rest as sent, so the next line closes the pipe and polling it stops.
      if (w < 0 && errno != EAGAIN) sent = input.size();
      if (sent == input.size()) { close(in[1]); in_open = false; }
    }
    if (oo >= 0 && fds[oo].revents && !read_into(out[0], r.out)) { close(out[0]); out_open = false; }
    if (eo >= 0 && fds[eo].revents && !read_into(err[0], r.err)) { close(err[0]); err_open = false; }
  }
  // The program may close both outputs before taking all its input. The pipe has to be closed
  // before waitpid, or a program still reading to the end of its input would never exit.
  if (in_open) close(in[1]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
  // A program killed by signal 11 gives 139; one that could not be started gives the child's 127.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

run_result quillon(const std::vector<std::string> &args, const bytes &input) {
  std::vector<std::string> argv{QUILLON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

run_result quillon_in(const std::string &dir, const std::vector<std::string> &args, const bytes &input) {
  // env changes directory in the child only, so the test process keeps its own. Relative paths in
  // args, and QUILLON_BIN if it is relative, are then resolved from dir.
  std::vector<std::string> argv{"/usr/bin/env", "-C", dir, QUILLON_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

run_result run_on_terminal(const std::vector<std::string> &argv, bool tty_stdin, bool tty_stderr,
                           unsigned short columns) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("pty");
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) throw std::runtime_error("pty slave");
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t); // no newline translation: bytes arrive as written
  tcsetattr(slave, TCSANOW, &t);
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = 24;
  // Set before the fork, so the program finds the width in place the first time it asks.
  ioctl(master, TIOCSWINSZ, &ws);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(tty_stdin ? slave : in[0], 0);
    dup2(out[1], 1);
    dup2(tty_stderr ? slave : err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], slave, master}) close(fd);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The master reports its end only when no descriptor for the other side is left open, so the
  // parent's copy must go before the loop.
  close(slave);
  close(in[0]);
  // No input is ever sent: with both ends closed here, a program reading the pipe meets the end at
  // once.
  close(in[1]);
  close(out[1]);
  close(err[1]);
  run_result r;
  bool out_open = true, err_open = true, tty_open = true;
  while (out_open || err_open || tty_open) {
    pollfd fds[3];
    int n = 0, oo = -1, eo = -1, to = -1;
    if (out_open) { oo = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { eo = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (tty_open) { to = n; fds[n++] = {master, POLLIN, 0}; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    if (oo >= 0 && fds[oo].revents && !read_into(out[0], r.out)) { close(out[0]); out_open = false; }
    if (eo >= 0 && fds[eo].revents && !read_into(err[0], r.err)) { close(err[0]); err_open = false; }
    // The terminal's text joins that of the error pipe in r.err. With tty_stderr set, the pipe has
    // no writer left once the child has closed its copies, so it simply ends empty.
    if (to >= 0 && fds[to].revents && !read_into(master, r.err)) { close(master); tty_open = false; }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    result.push_back(text.substr(start, nl - start));
    // Stepping past the newline means a final one adds no empty line: "a\n\nb\n" gives "a", "" and
    // "b". Without a final newline, start passes the size and the loop ends as well.
    start = nl + 1;
  }
  return result;
}

bytes read_file(const std::string &path) {
  bytes data;
  FILE *f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened looks the same as an empty one; file_exists tells a missing file
  // from an empty one.
  if (!f) return data;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

void write_file(const std::string &path, const bytes &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int outputs_under_way(const std::string &dir) {
  std::error_code ec;
  // The links in /proc hold resolved paths, so dir has to be resolved too before the prefixes can
  // be compared.
  const std::string base = std::filesystem::canonical(dir, ec).string() + "/";
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    n += entry.path().filename().string().rfind(".quillon-", 0) == 0;
  // An unnamed file shows in /proc as "DIR/#INODE (deleted)".
  for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit meanwhile or refuse access to its descriptors; with its own error code,
    // opening the folder then gives an empty iteration instead of an exception.
    std::error_code fd_ec;
    for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // With base "/tmp/d/", the target "/tmp/d/#123 (deleted)" counts, while "/tmp/d/x
      // (deleted)", a named file since removed, does not. The suffix is 10 characters long. The
      // count is per descriptor, so a file held open twice adds 2.
      n += target.rfind(base + "#", 0) == 0 && target.size() > 10 &&
           target.compare(target.size() - 10, 10, " (deleted)") == 0;
    }
  }
  return n;
}

scratch_dir::scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path_ = buf.data();
}

scratch_dir::~scratch_dir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor, which would
  // end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::uint32_t crc32_of(const std::string &type, const bytes &data) {
  uLong c = crc32(0, nullptr, 0);
  // A PNG CRC covers the type and the data but not the length field. Exactly four bytes are read,
  // so type must have at least four.
  c = crc32(c, reinterpret_cast<const Bytef *>(type.data()), 4);
  // An empty vector may give a null pointer, for which zlib's crc32 returns its initial value and
  // so would lose the type already summed.
  if (!data.empty()) c = crc32(c, data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(c);
}

void put32(bytes &out, std::uint32_t v) {
  // Most significant byte first, as PNG stores integers: 0x01020304 becomes 1, 2, 3, 4.
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get32(const bytes &in, std::size_t at) {
  // at() makes a read past the end throw std::out_of_range.
  return (std::uint32_t{in.at(at)} << 24) | (std::uint32_t{in.at(at + 1)} << 16) |
         (std::uint32_t{in.at(at + 2)} << 8) | in.at(at + 3);
}

// Writes length and crc unchecked, so a test can make a chunk whose fields contradict its data.
bytes chunk_with(const std::string &type, const bytes &data, std::uint32_t length, std::uint32_t crc) {
  bytes out;
  put32(out, length);
  out.insert(out.end(), type.begin(), type.begin() + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc);
  return out;
}

bytes chunk(const std::string &type, const bytes &data) {
  return chunk_with(type, data, static_cast<std::uint32_t>(data.size()), crc32_of(type, data));
}

bytes ihdr_data(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t color_type,
                std::uint8_t interlace, std::uint8_t compression, std::uint8_t filter) {
  bytes d;
  put32(d, width);
  put32(d, height);
  d.push_back(depth);
  d.push_back(color_type);
  // The stored order is compression, filter, interlace, which differs from the parameter order.
  d.push_back(compression);
  d.push_back(filter);
  d.push_back(interlace);
  return d;
}

bytes deflate(const bytes &raw, int level, int window_bits, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case lets the single Z_FINISH call below reach Z_STREAM_END.
  bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = const_cast<Bytef *>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // This is zlib's deflate, not a recursion: its z_stream argument brings the global function into
  // the lookup, and only that one fits.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes tiny_png(std::uint32_t width, std::uint32_t height, const std::vector<bytes> &middle) {
  bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    // The pixel at x = 2, y = 1 is 14 + 13 = 27; values wrap at 256.
    for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) & 0xff));
  }
  bytes png = png_signature;
  bytes h = chunk("IHDR", ihdr_data(width, height, 8, 0));
  png.insert(png.end(), h.begin(), h.end());
  for (const auto &m : middle) png.insert(png.end(), m.begin(), m.end());
  bytes idat = chunk("IDAT", deflate(raw));
  png.insert(png.end(), idat.begin(), idat.end());
  bytes iend = chunk("IEND", {});
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

bytes tiny_apng(std::uint32_t frames, bool broken_frame) {
  constexpr std::uint32_t width = 8, height = 4;
  std::uint32_t sequence = 0;
  // Every call takes the next sequence number, which fcTL and fdAT share while IDAT has none.
  // Three frames give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
  const auto frame_control = [&sequence] {
    bytes d;
    for (const std::uint32_t v : {sequence++, width, height, 0U, 0U}) put32(d, v);
    d.insert(d.end(), {0, 1, 0, 10, 0, 0}); // a delay of 1/10 s, no disposal, no blending
    return chunk("fcTL", d);
  };
  const auto frame_data = [](std::uint32_t n) {
    bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
      raw.push_back(0);
      raw.insert(raw.end(), width, static_cast<std::uint8_t>(n * 40 + y));
    }
    return deflate(raw);
  };
  bytes actl;
  put32(actl, frames);
  put32(actl, 0); // played forever
  // A braced list is evaluated left to right, so the first fcTL gets number 0 before the loop goes
  // on from 1.
  std::vector<bytes> parts = {png_signature, chunk("IHDR", ihdr_data(width, height, 8, 0)), chunk("acTL", actl),
                              frame_control(), chunk("IDAT", frame_data(0))};
  for (std::uint32_t n = 1; n < frames; ++n) {
    parts.push_back(frame_control());
    bytes d;
    put32(d, sequence++);
    // Only the last frame of the loop can be broken; with fewer than two frames the loop does not
    // run and broken_frame has no effect.
    const bytes stream = broken_frame && n + 1 == frames ? bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF} : frame_data(n);
    d.insert(d.end(), stream.begin(), stream.end());
    parts.push_back(chunk("fdAT", d));
  }
  parts.push_back(chunk("IEND", {}));
  return concat(parts);
}

bytes write_apng(std::uint32_t width, std::uint32_t height, const std::vector<apng_frame> &frames,
                 std::int64_t declared) {
  std::uint32_t sequence = 0;
  const auto control = [&sequence](std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y,
                                   std::uint8_t dispose, std::uint8_t blend) {
    bytes d;
    for (const std::uint32_t v : {sequence++, w, h, x, y}) put32(d, v);
    d.insert(d.end(), {0, 1, 0, 0, dispose, blend}); // a delay of 1/0: 1/100 s
    return chunk("fcTL", d);
  };
  // Unsigned arithmetic wraps, so a seed always gives the same row; seed 0 starts with pixel 198.
  // As the rows are equal, a match with the row above reaches w + 1 bytes back, which for w of 512
  // or more lies outside the 512-byte window that window_bits 9 records.
  const auto rows = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    bytes row(1, 0);
    std::uint32_t r = seed * 2654435761U + 1;
    for (std::uint32_t x = 0; x < w; ++x) {
      r = r * 1103515245U + 12345U;
      row.push_back(static_cast<std::uint8_t>(r >> 16));
    }
    bytes raw;
    for (std::uint32_t y = 0; y < h; ++y) raw.insert(raw.end(), row.begin(), row.end());
    return raw;
  };
  bytes actl;
  put32(actl, declared >= 0 ? static_cast<std::uint32_t>(declared) : static_cast<std::uint32_t>(frames.size() + 1));
  put32(actl, 0);
  std::vector<bytes> parts = {png_signature, chunk("IHDR", ihdr_data(width, height, 8, 0)), chunk("acTL", actl),
                              control(width, height, 0, 0, 0, 0), chunk("IDAT", deflate(rows(width, height, 0)))};
  std::uint32_t n = 0;
  for (const apng_frame &f : frames) {
    ++n;
    parts.push_back(control(f.width, f.height, f.x, f.y, f.dispose, f.blend));
    bytes stream = deflate(f.raw.empty() ? rows(f.width, f.height, n) : f.raw);
    // Only the two header bytes change; the compressed data stay as made with the full window. The
    // first byte's high half holds window_bits - 8, and the two bytes read as one number must be a
    // multiple of 31. For window_bits 9, 0x78 0xDA becomes 0x18 0xD3, which is 6355 = 31 * 205.
    if (f.window_bits != 15 || f.wrong_check) {
      stream[0] = static_cast<std::uint8_t>((stream[0] & 0x0F) | ((f.window_bits - 8) << 4));
      unsigned flg = stream[1] & 0xE0U;
      flg += 31 - ((stream[0] << 8) + flg) % 31;
      // Flipping the lowest bit moves the number by one, so it is no longer a multiple of 31.
      if (f.wrong_check) flg ^= 1;
      stream[1] = static_cast<std::uint8_t>(flg);
    }
    // Rounded up, so the last piece may be shorter and there may be fewer pieces than asked for:
    // 10 bytes in 4 parts give 3, 3, 3 and 1, but 5 bytes give 2, 2 and 1. parts must be at least
    // 1.
    const std::size_t step = (stream.size() + static_cast<std::size_t>(f.parts) - 1) / static_cast<std::size_t>(f.parts);
    for (std::size_t at = 0; at < stream.size(); at += step) {
      bytes d;
      put32(d, sequence++);
      d.insert(d.end(), stream.begin() + static_cast<long>(at),
               stream.begin() + static_cast<long>(std::min(stream.size(), at + step)));
      parts.push_back(chunk("fdAT", d));
    }
  }
  parts.push_back(chunk("IEND", {}));
  return concat(parts);
}

std::vector<chunk_view> chunks_of(const bytes &png) {
  std::vector<chunk_view> result;
  // Skips the signature without checking it.
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t len = get32(png, at);
    // The loop condition guarantees the subtraction cannot wrap, and a huge length cannot overflow
    // a sum this way.
    if (len > png.size() - at - 12) break;
    result.push_back({at, len, std::string(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8)});
    // 12 covers length, type and CRC: an IHDR at 8 with 13 data bytes puts the next chunk at 33.
    at += 12 + len;
  }
  return result;
}

bytes concat(const std::vector<bytes> &parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A missing corpus file would otherwise show up far from its cause, as an
// empty input or a directory iterator's exception; say where we looked.
std::string corpus(const std::string &relative) {
  const std::string path = std::string(CORPUS_DIR) + "/" + relative;
  if (!std::filesystem::exists(path))
    throw std::runtime_error("test data not found: " + path + " (the corpus folder is " CORPUS_DIR ")");
  return path;
}

bytes bad_crc_copy(const std::string &name) {
  bytes png = read_file(corpus(name));
  const auto c = chunks_of(png);
  // Past the 8 bytes of length and type and the data lies the first CRC byte; a nonzero mask
  // always changes it. The file must hold at least two whole chunks.
  png[c[1].offset + 8 + c[1].length] ^= 0x55;
  return png;
}

bool decode_png(const std::string &path, image &result) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // One output format for all inputs lets images stored with different colour types or depths be
  // compared value by value.
  img.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
  result.width = img.width;
  result.height = img.height;
  // PNG_IMAGE_SIZE counts bytes, the vector 16-bit values: a 2 by 3 image needs 24 of them.
  result.pixels.assign(PNG_IMAGE_SIZE(img) / sizeof(std::uint16_t), 0);
  // A row stride of 0 means tightly packed rows. On failure here, result already has the new size,
  // so callers must go by the return value.
  if (!png_image_finish_read(&img, nullptr, result.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  return true;
}

file_outcome check(const std::vector<std::string> &options, const std::string &input, const std::string &output) {
  // Without this, a run that writes nothing would return the bytes an earlier run left there.
  std::remove(output.c_str());
  std::vector<std::string> argv = {QUILLON_BIN};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--out=" + output);
  argv.push_back(input);
  const run_result r = run(argv);
  return {r.status, r.out, r.err, read_file(output)};
}

} // namespace testutil
