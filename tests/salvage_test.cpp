// Outputs that appear only when complete, and --salvage: real corpus files
// cut short, without IEND, with invalid compressed data or a bad CRC in the
// image data, interlaced and not, rebuilt into files that read cleanly.
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

using namespace testutil;

namespace {

bytes head(const bytes &data, std::size_t n) { return bytes(data.begin(), data.begin() + static_cast<long>(n)); }

// Files in dir whose names start with the temporary outputs' prefix.
int temporaries(const std::string &dir) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".quillon-", 0) == 0) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The row layout of the image data, from the PNG standard.

struct layout {
  std::uint32_t width, height;
  int color_type, bits_per_pixel, interlace;
  struct pass {
    int index;
    std::uint64_t columns, rows, row_bytes;
  };
  std::vector<pass> passes;
};

constexpr int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};

layout layout_of(const bytes &png) {
  layout l;
  l.width = get32(png, 16);
  l.height = get32(png, 20);
  const int depth = png[24];
  l.color_type = png[25];
  l.interlace = png[28];
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  l.bits_per_pixel = depth * channels[l.color_type];
  auto add = [&](int index, std::uint64_t columns, std::uint64_t rows) {
    if (columns > 0 && rows > 0)
      l.passes.push_back({index, columns, rows, 1 + (columns * static_cast<std::uint64_t>(l.bits_per_pixel) + 7) / 8});
  };
  if (l.interlace == 0) {
    add(0, l.width, l.height);
  } else {
    for (int p = 0; p < 7; ++p)
      add(p, l.width > std::uint32_t(x0[p]) ? (l.width - x0[p] + dx[p] - 1) / dx[p] : 0,
          l.height > std::uint32_t(y0[p]) ? (l.height - y0[p] + dy[p] - 1) / dy[p] : 0);
  }
  return l;
}

std::uint64_t total_rows(const layout &l) {
  std::uint64_t n = 0;
  for (const auto &p : l.passes) n += p.rows;
  return n;
}

// Whole rows (over the passes in order) in n bytes of image data.
std::uint64_t rows_in(const layout &l, std::uint64_t n) {
  std::uint64_t rows = 0;
  for (const auto &p : l.passes) {
    if (n >= p.rows * p.row_bytes) {
      rows += p.rows;
      n -= p.rows * p.row_bytes;
    } else {
      return rows + n / p.row_bytes;
    }
  }
  return rows;
}

// The IDAT data of the file that lie before offset `cut` (all of them when
// cut is the file size), inflated as far as they go: the byte count.
std::uint64_t inflated_before(const bytes &png, std::size_t cut) {
  bytes data;
  for (const auto &c : chunks_of(png)) {
    if (c.type != "IDAT") continue;
    const std::size_t start = c.offset + 8, end = start + c.length;
    if (start >= cut) break;
    data.insert(data.end(), png.begin() + static_cast<long>(start), png.begin() + static_cast<long>(std::min(end, cut)));
  }
  z_stream z{};
  inflateInit(&z);
  std::vector<std::uint8_t> out(1 << 20);
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  std::uint64_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  return total;
}

// The first kept rows of the salvaged image equal the original's: whole
// image rows, or for an interlaced image the pixels of the pass rows kept.
void expect_rows_kept(const layout &l, const image &original, const image &salvaged, std::uint64_t kept) {
  ASSERT_EQ(salvaged.width, original.width);
  ASSERT_EQ(salvaged.height, original.height);
  std::uint64_t left = kept;
  std::size_t mismatches = 0;
  for (const auto &p : l.passes) {
    const std::uint64_t rows = std::min<std::uint64_t>(left, p.rows);
    left -= rows;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t y = l.interlace ? y0[p.index] + r * dy[p.index] : r;
      for (std::uint64_t c = 0; c < p.columns; ++c) {
        const std::uint64_t x = l.interlace ? x0[p.index] + c * dx[p.index] : c;
        const std::size_t at = static_cast<std::size_t>((y * l.width + x) * 4);
        for (int k = 0; k < 4; ++k) mismatches += original.pixels[at + k] != salvaged.pixels[at + k];
      }
    }
  }
  EXPECT_EQ(mismatches, 0U);
}

// Parses "IDAT SAL rows K T C U name", or "IDAT SAL unverified ..." for
// rows kept from a stream that fails inside proven bytes.
struct sal_line {
  bool found = false;
  bool verified = false;
  std::uint64_t kept = 0, total = 0, compressed = 0, uncompressed = 0;
};

sal_line find_sal(const std::string &out) {
  sal_line s;
  for (const auto &line : lines(out)) {
    std::size_t at = 0;
    if (line.rfind("IDAT SAL rows ", 0) == 0) {
      s.verified = true;
      at = 14;
    } else if (line.rfind("IDAT SAL unverified ", 0) == 0) {
      s.verified = false;
      at = 20;
    } else {
      continue;
    }
    s.found = true;
    unsigned long long k = 0, t = 0, c = 0, u = 0;
    std::sscanf(line.c_str() + at, "%llu %llu %llu %llu", &k, &t, &c, &u);
    s.kept = k;
    s.total = t;
    s.compressed = c;
    s.uncompressed = u;
  }
  return s;
}

// Salvages damaged into dir/out.png and checks what every salvaged file
// must be; gives the rows kept.  Rows that are not verified keep 0x10.
// The first `proven` rows kept (all by default) must be the original's.
std::uint64_t expect_salvaged(const scratch_dir &dir, const bytes &original, const bytes &damaged, bool lossless,
                              bool verified = true, std::uint64_t proven = ~std::uint64_t{0}) {
  write_file(dir / "damaged.png", damaged);
  std::filesystem::remove(dir / "out.png");
  const run_result r = quillon({"--salvage", "--out=" + dir / "out.png", dir / "damaged.png"});
  const sal_line sal = find_sal(r.out);
  EXPECT_TRUE(sal.found) << r.out << r.err;
  EXPECT_EQ(sal.verified, verified) << r.out;
  const layout l = layout_of(original);
  EXPECT_EQ(sal.total, total_rows(l));
  if (!verified) {
    EXPECT_EQ(r.status & 0x10, 0x10) << r.out;
  } else if (lossless) {
    EXPECT_EQ(sal.kept, sal.total);
    EXPECT_LT(r.status, 0x10) << r.out;
  } else {
    EXPECT_EQ(r.status & 0x10, 0x10) << r.out;
  }
  EXPECT_EQ(temporaries(dir.path()), 0);

  // The output reads cleanly, with the image's size and colour type.
  const bytes out = read_file(dir / "out.png");
  EXPECT_GT(out.size(), 33U);
  const run_result again = quillon({dir / "out.png"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(get32(out, 16), l.width);
  EXPECT_EQ(get32(out, 20), l.height);
  EXPECT_EQ(out[25], l.color_type);
  write_file(dir / "original.png", original);
  image a, b;
  EXPECT_TRUE(decode_png(dir / "original.png", a));
  EXPECT_TRUE(decode_png(dir / "out.png", b));
  if (lossless)
    EXPECT_TRUE(a == b);
  else
    expect_rows_kept(l, a, b, std::min(sal.kept, proven));
  return sal.kept;
}

// ---------------------------------------------------------------------------
// Outputs without --salvage

TEST(Outputs, AnAbandonedFileLeavesNoOutputAndKeepsAnExistingOne) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/kodim23.png"));
  const std::string text = "not a PNG at all\n";
  const std::vector<bytes> abandoned = {head(good, good.size() * 6 / 10), head(good, good.size() - 12),
                                        bytes(text.begin(), text.end())};
  for (const bytes &input : abandoned) {
    write_file(dir / "in.png", input);
    std::filesystem::remove(dir / "new.png");
    run_result r = quillon({"--out=" + dir / "new.png", dir / "in.png"});
    EXPECT_EQ(r.status & 0x10, 0x10);
    EXPECT_FALSE(file_exists(dir / "new.png"));

    write_file(dir / "old.png", bytes(1000, 7));
    r = quillon({"--out=" + dir / "old.png", dir / "in.png"});
    EXPECT_EQ(r.status & 0x10, 0x10);
    EXPECT_EQ(read_file(dir / "old.png"), bytes(1000, 7));
    EXPECT_EQ(temporaries(dir.path()), 0);
  }
}

TEST(Outputs, ACompleteOutputReplacesTheFileItNames) {
  scratch_dir dir;
  const bytes good = read_file(corpus("pngsuite/basn2c08.png"));
  write_file(dir / "in.png", good);
  write_file(dir / "old.png", bytes(1000, 7));
  chmod((dir / "old.png").c_str(), 0640);
  write_file(dir / "target.png", bytes(10, 1));
  std::filesystem::create_symlink("target.png", dir / "link.png");

  EXPECT_EQ(quillon({"--out=" + dir / "old.png", dir / "in.png"}).status, 0);
  EXPECT_EQ(read_file(dir / "old.png"), good);
  struct stat st;
  ASSERT_EQ(stat((dir / "old.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U); // the file's permissions stay

  // Through a symbolic link the file it names is replaced.
  EXPECT_EQ(quillon({"--out=" + dir / "link.png", dir / "in.png"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
  EXPECT_EQ(read_file(dir / "target.png"), good);
  EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(Outputs, DevicesAndPipesAreWrittenDirectly) {
  scratch_dir dir;
  const std::string good = corpus("pngsuite/basn2c08.png");
  EXPECT_EQ(quillon({"--out=/dev/null", good}).status, 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char *salvage : {"", "--salvage"}) {
    const std::string command = "cat '" + (dir / "fifo") + "' > '" + (dir / "copy.png") + "' & '" + QUILLON_BIN +
                                "' " + salvage + " '--out=" + (dir / "fifo") + "' '" + good + "'; s=$?; wait; exit $s";
    EXPECT_EQ(run({"/bin/sh", "-c", command}).status, 0);
    EXPECT_EQ(read_file(dir / "copy.png"), read_file(good));
  }
  // /dev/stdout on a regular file writes to that file, not a new one.
  write_file(dir / "stdout.png", {});
  struct stat before, after;
  ASSERT_EQ(stat((dir / "stdout.png").c_str(), &before), 0);
  EXPECT_EQ(run({"/bin/sh", "-c", "exec '" + std::string(QUILLON_BIN) + "' -q --out=/dev/stdout '" + good + "' > '" + (dir / "stdout.png") + "'"}).status, 0);
  ASSERT_EQ(stat((dir / "stdout.png").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(dir / "stdout.png"), read_file(good));

  // A salvaged file reaches a pipe whole, without the start of the first try.
  const bytes whole = read_file(good);
  write_file(dir / "cut.png", head(whole, whole.size() - 12));
  const std::string command = "cat '" + (dir / "fifo") + "' > '" + (dir / "copy.png") + "' & '" + QUILLON_BIN +
                              "' --salvage '--out=" + (dir / "fifo") + "' '" + (dir / "cut.png") + "'; s=$?; wait; exit $s";
  EXPECT_EQ(run({"/bin/sh", "-c", command}).status, 0x0C);
  image a, b;
  EXPECT_TRUE(decode_png(good, a));
  EXPECT_TRUE(decode_png(dir / "copy.png", b) && a == b);
}

// A run ended by a signal while it writes an output removes the temporary
// file: the input is a FIFO that gives the first bytes of a PNG and then
// nothing, so the run waits there with its output open.
TEST(Outputs, ASignalRemovesTheTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "in.png").c_str(), 0600), 0);
    write_file(dir / "out.png", bytes(100, 3));
    const std::string out_arg = "--out=" + dir / "out.png", in_arg = dir / "in.png";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGPIPE, SIG_DFL);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(QUILLON_BIN, QUILLON_BIN, out_arg.c_str(), in_arg.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    const int fd = open(in_arg.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, png_signature.data(), 4), 4);
    for (int i = 0; i < 500 && outputs_under_way(dir.path()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(outputs_under_way(dir.path()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, sig);
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(fd);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws;
    EXPECT_EQ(temporaries(dir.path()), 0);
    EXPECT_EQ(read_file(dir / "out.png"), bytes(100, 3));
  }
}

// ---------------------------------------------------------------------------
// --salvage

const char *const cut_files[] = {"real/kodim23.png", "real/paletted-zune.png", "real/lorem-ipsum-screenshot.png",
                                 "pngsuite/basi6a16.png", "pngsuite/basi3p08.png", "pngsuite/basi0g01.png",
                                 "pngsuite/basi2c16.png"};

TEST(Salvage, FilesCutInsideTheImageData) {
  for (const char *name : cut_files) {
    scratch_dir dir;
    const bytes good = read_file(corpus(name));
    const auto chunks = chunks_of(good);
    std::size_t first = 0, last = 0;
    for (const auto &c : chunks) {
      if (c.type != "IDAT") continue;
      if (first == 0) first = c.offset + 8;
      last = c.offset + 8 + c.length;
    }
    const layout l = layout_of(good);
    for (int step = 1; step < 10; ++step) {
      const std::size_t cut = first + (last - first) * step / 10;
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      const std::uint64_t rows = rows_in(l, inflated_before(good, cut));
      if (rows == 0) continue; // nothing to keep: abandoned, as below
      EXPECT_EQ(expect_salvaged(dir, good, head(good, cut), rows == total_rows(l)), rows);
    }
  }
}

// The compressed count of the IDAT OK line: "IDAT OK  level bits bits C U name".
std::uint64_t ok_compressed(const std::string &out) {
  for (const auto &line : lines(out)) {
    if (line.rfind("IDAT OK  ", 0) != 0) continue;
    char level[16];
    int file_bits = 0, ok_bits = 0;
    unsigned long long c = 0;
    if (std::sscanf(line.c_str() + 9, "%15s %d %d %llu", level, &file_bits, &ok_bits, &c) == 4) return c;
  }
  return 0;
}

// The file's image data cut again into IDAT chunks of the given lengths,
// the last one holding the rest.
bytes recut_idat(const bytes &png, const std::vector<std::uint32_t> &lengths) {
  bytes data, before, after;
  for (const auto &c : chunks_of(png)) {
    const bytes whole(png.begin() + static_cast<long>(c.offset), png.begin() + static_cast<long>(c.offset + 12 + c.length));
    if (c.type == "IDAT")
      data.insert(data.end(), whole.begin() + 8, whole.end() - 4);
    else
      (data.empty() ? before : after).insert((data.empty() ? before : after).end(), whole.begin(), whole.end());
  }
  bytes out = concat({png_signature, before});
  std::size_t at = 0;
  for (const std::uint32_t n : lengths) {
    const bytes part = chunk("IDAT", bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  const bytes rest = chunk("IDAT", bytes(data.begin() + static_cast<long>(at), data.end()));
  return concat({out, rest, after});
}

TEST(Salvage, NothingLostWhenOnlyTheEndIsMissing) {
  // Besides the files cut above, files whose zlib header is not all in the
  // first IDAT chunk: one data byte in each chunk, a first chunk of one
  // byte, an empty one before it.
  std::vector<std::pair<std::string, bytes>> files;
  for (const char *name : cut_files) files.emplace_back(name, read_file(corpus(name)));
  for (const char *name : {"pngsuite/oi9n0g16.png", "pngsuite/oi9n2c16.png"})
    files.emplace_back(name, read_file(corpus(name)));
  const bytes plain = read_file(corpus("pngsuite/basn0g08.png"));
  files.emplace_back("first IDAT chunk of 1 byte", recut_idat(plain, {1}));
  files.emplace_back("first IDAT chunks of 0 and 1 bytes", recut_idat(plain, {0, 1}));
  for (const auto &[name, good] : files) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    write_file(dir / "good.png", good);
    ASSERT_EQ(quillon({dir / "good.png"}).status, 0);
    const auto chunks = chunks_of(good);
    std::size_t last_idat_end = 0;
    for (const auto &c : chunks)
      if (c.type == "IDAT") last_idat_end = c.offset + 12 + c.length;
    // IEND missing; the IDAT CRC cut; the stream's own check value cut.
    for (const std::size_t cut : {good.size() - 12, last_idat_end - 2, last_idat_end - 6})
      expect_salvaged(dir, good, head(good, cut), true);

    // The whole stream there: the SAL line counts the same compressed bytes
    // as the OK line of the intact file, the check value included.
    const std::uint64_t whole = ok_compressed(quillon({dir / "good.png"}).out);
    ASSERT_GT(whole, 0U);
    write_file(dir / "no-iend.png", head(good, good.size() - 12));
    EXPECT_EQ(find_sal(quillon({"--salvage", dir / "no-iend.png"}).out).compressed, whole);
  }
}

// Only IEND missing, or the file cut inside IEND: nothing is lost, and the
// output is the input's bytes with IEND added, the same bytes as the
// output of the intact file under the same options (the intact file
// itself without options), not a re-encoded image.  Files that lack more
// than IEND are rebuilt as before.
TEST(Salvage, OnlyIendMissingKeepsEveryOtherByte) {
  std::vector<std::pair<std::string, bytes>> files;
  for (const char *name : {"real/kodim02.png", "real/kodim23.png", "real/transparency.png", "real/exoplanet-diagram.png",
                           "pngsuite/basi0g01.png", "pngsuite/basn3p08.png"})
    files.emplace_back(name, read_file(corpus(name)));
  const bytes plain = read_file(corpus("pngsuite/basn0g08.png"));
  files.emplace_back("first IDAT chunks of 0 and 1 bytes", recut_idat(plain, {0, 1}));
  // Ancillary chunks after the image data are kept too.
  const std::string words = std::string("Comment") + '\0' + "after the image data";
  const bytes text = chunk("tEXt", bytes(words.begin(), words.end()));
  const bytes with_text = concat({head(plain, plain.size() - 12), text, chunk("IEND", {})});
  files.emplace_back("tEXt after the image data", with_text);
  const std::vector<std::vector<std::string>> option_sets = {{}, {"--optimize"}, {"--strip=all", "--max=1000"}};
  for (const auto &[name, good] : files) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    write_file(dir / "good.png", good);
    for (const std::size_t missing : {12, 11, 8, 4, 1}) {
      SCOPED_TRACE("last " + std::to_string(missing) + " bytes missing");
      write_file(dir / "cut.png", head(good, good.size() - missing));
      for (const auto &options : option_sets) {
        std::vector<std::string> salvaging = options;
        salvaging.insert(salvaging.begin(), {"--salvage", "-e"});
        const file_outcome intact = check(options, dir / "good.png", dir / "intact.png");
        const file_outcome added = check(salvaging, dir / "cut.png", dir / "added.png");
        ASSERT_EQ(intact.status, 0) << intact.out;
        EXPECT_EQ(added.status, 0x0C) << added.out << added.err;
        EXPECT_TRUE(added.png == intact.png) << added.png.size() << " bytes, not " << intact.png.size();
        if (options.empty()) {
          EXPECT_TRUE(added.png == good);
        }
        EXPECT_NE(added.err.find("IEND added, every other byte kept, no pixel lost\n"), std::string::npos)
            << added.err;
      }
    }
  }

  // More than IEND missing: the image is rebuilt from its rows, and nothing
  // says IEND alone was added.
  scratch_dir dir;
  std::size_t last_idat_end = 0;
  for (const auto &c : chunks_of(with_text))
    if (c.type == "IDAT") last_idat_end = c.offset + 12 + c.length;
  // Every chunk whole but a byte of the image data damaged: the rows are
  // decoded again into a rebuilt stream.
  bytes damaged = head(with_text, with_text.size() - 12);
  damaged[last_idat_end - 12] ^= 0x20;
  const struct {
    const char *label;
    bytes input;
  } rebuilt[] = {
      {"the last IDAT chunk's CRC cut", head(with_text, last_idat_end - 2)},
      {"cut inside the tEXt chunk", head(with_text, last_idat_end + 12)},
      {"cut inside the tEXt chunk's header", head(with_text, last_idat_end + 5)},
      {"IEND missing and a byte of the image data damaged", damaged},
  };
  for (const auto &c : rebuilt) {
    SCOPED_TRACE(c.label);
    write_file(dir / "cut.png", c.input);
    const file_outcome r = check({"--salvage", "-e", "--json"}, dir / "cut.png", dir / "out.png");
    EXPECT_EQ(r.err.find("IEND added"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"iend_added\": false"), std::string::npos) << r.out;
    EXPECT_FALSE(r.png.empty());
    EXPECT_FALSE(r.png == with_text);
  }
}

TEST(Salvage, InvalidCompressedDataPartWay) {
  for (const char *name : {"real/kodim23.png", "real/exoplanet-diagram-indexed.png", "pngsuite/basi6a16.png"}) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    const bytes good = read_file(corpus(name));
    const auto chunks = chunks_of(good);
    std::vector<std::size_t> idat;
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (chunks[i].type == "IDAT") idat.push_back(i);
    // Damage in the middle chunk of the run, its CRC made to match, with
    // patterns until one the decoder rejects.
    const auto &c = chunks[idat[idat.size() / 2]];
    const std::size_t at = c.offset + 8 + c.length / 2;
    bool tried = false;
    for (const std::uint8_t pattern : {0xFF, 0x00, 0xAA, 0x55}) {
      bytes damaged = good;
      for (std::size_t i = 0; i < 16 && at + i < c.offset + 8 + c.length; ++i) damaged[at + i] = pattern;
      const bytes data(damaged.begin() + static_cast<long>(c.offset + 8),
                       damaged.begin() + static_cast<long>(c.offset + 8 + c.length));
      const bytes fixed = chunk("IDAT", data);
      std::copy(fixed.begin(), fixed.end(), damaged.begin() + static_cast<long>(c.offset));
      write_file(dir / "probe.png", damaged);
      if (quillon({dir / "probe.png"}).status < 0x10) continue; // not detected: nothing to salvage
      tried = true;
      const std::uint64_t before = rows_in(layout_of(good), inflated_before(good, at));
      // The CRCs match: the damage came before them, and no row is verified.
      EXPECT_GE(expect_salvaged(dir, good, damaged, false, false), before);
      break;
    }
    EXPECT_TRUE(tried);
  }
}

TEST(Salvage, RowsFromAChunkWithABadCrcAreUnverified) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/paletted-zune.png")); // 35 IDAT chunks
  const auto chunks = chunks_of(good);
  std::vector<chunk_view> idat;
  for (const auto &c : chunks)
    if (c.type == "IDAT") idat.push_back(c);
  // A byte of the tenth chunk damaged, its CRC left as it was, and the file
  // cut in the twentieth: the rows before the tenth chunk are proven; those
  // that inflate from it until the stream fails are kept, unverified, and
  // the first of them is named.  Nothing after the tenth chunk is used.
  bytes damaged = head(good, idat[20].offset + 100);
  damaged[idat[10].offset + 8 + 5] ^= 0x01;
  const std::uint64_t rows = rows_in(layout_of(good), inflated_before(good, idat[10].offset + 8));
  ASSERT_GT(rows, 0U);
  const std::uint64_t kept = expect_salvaged(dir, good, damaged, false, false, rows);
  EXPECT_GT(kept, rows);
  EXPECT_LE(kept, rows_in(layout_of(good), inflated_before(good, idat[11].offset + 8)));
  {
    const run_result json = quillon({"--salvage", "--json", "-e", dir / "damaged.png"});
    EXPECT_NE(json.out.find("\"verified\": false, \"written\": false, \"first_unproven_row\": " + std::to_string(rows) +
                            ","),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.err.find("unverified from row " + std::to_string(rows) + " on (from an IDAT chunk with a bad CRC)"),
              std::string::npos)
        << json.err;
  }

  // With --correct the flipped bit in an IDAT chunk is only tentative until
  // the run inflates to its end with a matching check value.  Cut in the
  // twentieth chunk, the run never does: the chunk stays unproven and the
  // rows stop before it, verified.
  write_file(dir / "damaged.png", damaged);
  run_result r = quillon({"--correct", "--salvage", "--out=" + dir / "corrected.png", dir / "damaged.png"});
  EXPECT_EQ(find_sal(r.out).kept, rows) << r.out;
  EXPECT_TRUE(find_sal(r.out).verified);
  EXPECT_EQ(quillon({dir / "corrected.png"}).status, 0);
  image a, b;
  ASSERT_TRUE(decode_png(corpus("real/paletted-zune.png"), a));
  ASSERT_TRUE(decode_png(dir / "corrected.png", b));
  expect_rows_kept(layout_of(good), a, b, rows);

  // The whole run there and only IEND missing: the run inflates to its end
  // through the restored bit, which proves it; every row is kept, verified.
  bytes no_iend = good;
  no_iend.resize(good.size() - 12);
  no_iend[idat[10].offset + 8 + 5] ^= 0x01;
  write_file(dir / "no-iend.png", no_iend);
  r = quillon({"--correct", "--salvage", "--verdict", "--out=" + dir / "whole.png", dir / "no-iend.png"});
  EXPECT_EQ(find_sal(r.out).kept, total_rows(layout_of(good))) << r.out;
  EXPECT_TRUE(find_sal(r.out).verified);
  EXPECT_LT(r.status, 0x10) << r.out;
  EXPECT_NE(r.out.find("flipped bit in the data of IDAT restored"), std::string::npos) << r.out;
  ASSERT_TRUE(decode_png(dir / "whole.png", b));
  EXPECT_TRUE(a == b);
}

// 16 bytes zeroed inside the image data (a bad sector), at several places
// of real files: the rows whose data come before the damage are all kept
// and are the original's; those from the damaged chunk are unverified, and
// the first of them is the first row of that chunk.  Damage before the
// first row keeps nothing.
TEST(Salvage, RowsBeforeAZeroedSectorAreKept) {
  scratch_dir dir;
  for (const char *name : {"real/kodim02.png", "real/kodim23.png", "real/paletted-zune.png"}) {
    const bytes good = read_file(corpus(name));
    std::vector<chunk_view> idat;
    for (const auto &c : chunks_of(good))
      if (c.type == "IDAT") idat.push_back(c);
    std::size_t data = 0;
    for (const auto &c : idat) data += c.length;
    for (const std::size_t percent : {15, 50, 85, 97}) {
      SCOPED_TRACE(std::string(name) + ", damage at " + std::to_string(percent) + "% of the image data");
      std::size_t target = data * percent / 100, at = 0, chunk_start = 0;
      for (const auto &c : idat) {
        if (target < c.length) {
          at = c.offset + 8 + target;
          chunk_start = c.offset + 8;
          break;
        }
        target -= c.length;
      }
      bytes damaged = good;
      for (std::size_t i = 0; i < 16; ++i) damaged[at + i] = 0;
      const layout l = layout_of(good);
      const std::uint64_t before = rows_in(l, inflated_before(good, at));
      const std::uint64_t proven = rows_in(l, inflated_before(good, chunk_start));
      EXPECT_GE(expect_salvaged(dir, good, damaged, false, false, before), before);
      const run_result json = quillon({"--salvage", "--json", dir / "damaged.png"});
      EXPECT_NE(json.out.find("\"verified\": false, \"written\": false, \"first_unproven_row\": " +
                              std::to_string(proven) + ","),
                std::string::npos)
          << json.out;
    }
    // The zlib header, or the first bytes of the first block, zeroed.
    for (const std::size_t offset : {0, 2, 40}) {
      SCOPED_TRACE(std::string(name) + ", damage at byte " + std::to_string(offset) + " of the image data");
      bytes damaged = good;
      for (std::size_t i = 0; i < 16; ++i) damaged[idat[0].offset + 8 + offset + i] = 0;
      write_file(dir / "first.png", damaged);
      const run_result r = quillon({"--salvage", "-e", "--out=" + dir / "first-out.png", dir / "first.png"});
      EXPECT_NE(r.err.find("not salvaged: no row of the image could be decoded"), std::string::npos) << r.err;
      EXPECT_FALSE(file_exists(dir / "first-out.png"));
    }
  }
}

// A tentative flip in the first IDAT chunk: every row depends on it, so no
// row is known kept until the run inflates to its end.  Proven, every row
// is written; cut, the chunk stays unproven and nothing is written at all.
TEST(Salvage, RowsAfterAFirstTentativeFlipWaitForTheCheckValue) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/paletted-zune.png"));
  std::vector<chunk_view> idat;
  for (const auto &c : chunks_of(good))
    if (c.type == "IDAT") idat.push_back(c);
  bytes damaged = good;
  damaged[idat[0].offset + 8 + 5] ^= 0x01;
  image a, b;
  ASSERT_TRUE(decode_png(corpus("real/paletted-zune.png"), a));
  const struct {
    std::size_t size;
    bool kept;
  } cases[] = {{good.size() - 12, true}, {idat[20].offset + 100, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    write_file(dir / "in.png", head(damaged, c.size));
    std::filesystem::remove(dir / "out.png");
    const run_result r = quillon({"--correct", "--salvage", "-e", "--out=" + dir / "out.png", dir / "in.png"});
    if (c.kept) {
      EXPECT_EQ(find_sal(r.out).kept, total_rows(layout_of(good))) << r.out;
      EXPECT_TRUE(find_sal(r.out).verified);
      EXPECT_LT(r.status, 0x10) << r.out;
      ASSERT_TRUE(decode_png(dir / "out.png", b));
      EXPECT_TRUE(a == b);
    } else {
      EXPECT_FALSE(find_sal(r.out).found) << r.out;
      EXPECT_FALSE(file_exists(dir / "out.png"));
      EXPECT_NE(r.err.find("IDAT: not salvaged: no row of the image could be decoded"), std::string::npos) << r.err;
    }
  }
}

// The image data fail only their check value, every chunk's CRC matching:
// the damage happened before the CRCs were written, so no row is verified
// although every row decodes (a flipped bit in a literal changes pixels and
// only the check value notices).
TEST(Salvage, AStreamFailingInsideProvenBytesIsNotVerified) {
  for (const char *name : {"pngsuite/basn2c08.png", "real/kodim23.png", "pngsuite/basi6a16.png"}) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    const bytes good = read_file(corpus(name));
    std::size_t last = 0;
    for (const auto &c : chunks_of(good))
      if (c.type == "IDAT") last = c.offset;
    bytes damaged = good;
    const std::uint32_t length = get32(good, last);
    damaged[last + 8 + length - 1] ^= 0x01; // the last byte of the Adler-32
    const bytes fixed = chunk("IDAT", bytes(damaged.begin() + static_cast<long>(last + 8),
                                            damaged.begin() + static_cast<long>(last + 8 + length)));
    std::copy(fixed.begin(), fixed.end(), damaged.begin() + static_cast<long>(last));
    const std::string in = dir / "adler.png";
    write_file(in, damaged);

    const run_result r = quillon({"--salvage", "-e", "--verdict", "--out=" + dir / "out.png", in});
    const sal_line sal = find_sal(r.out);
    ASSERT_TRUE(sal.found) << r.out;
    EXPECT_FALSE(sal.verified) << r.out;
    EXPECT_EQ(sal.kept, sal.total);
    EXPECT_EQ(r.status & 0x10, 0x10) << r.out;
    // The SKP line and the SAL line count the same bytes: the whole stream.
    EXPECT_NE(r.out.find(" Z_DATA_ERROR " + std::to_string(sal.compressed) + " incorrect_data_check "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(in + ": salvaged: every row kept, unverified, after could not uncompress IDAT\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(in + ": IDAT: salvaged after \"could not uncompress IDAT\": every row kept (" +
                         std::to_string(sal.total) +
                         "), unverified (the image data fail inside chunks whose CRCs match)\n"),
              std::string::npos)
        << r.err;
    // What is written reads cleanly and holds the rows as they decode.
    EXPECT_EQ(quillon({dir / "out.png"}).status, 0);
  }
}

// Line ends converted CR-LF to LF: a chunk whose conversion could not be
// undone holds changed bytes, and no row decoded from it is kept.
TEST(Salvage, ChunksWhoseLineEndsWereNotRestoredAreNotProven) {
  scratch_dir dir;
  auto convert = [](const bytes &in) {
    bytes out;
    for (std::size_t i = 0; i < in.size(); ++i)
      if (!(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) out.push_back(in[i]);
    return out;
  };
  // One IDAT chunk of 2.3 MB that is not restored: it runs past the end of
  // the shorter file, but it is not a cut one, and nothing of it is kept.
  {
    write_file(dir / "painting.png", convert(read_file(corpus("real/fantasy-painting.png"))));
    const run_result r =
        quillon({"--correct", "--salvage", "-e", "--out=" + dir / "painting-out.png", dir / "painting.png"});
    EXPECT_FALSE(find_sal(r.out).found) << r.out;
    EXPECT_EQ(r.status & 0x10, 0x10);
    EXPECT_FALSE(file_exists(dir / "painting-out.png"));
    EXPECT_NE(r.err.find("IDAT: not salvaged: no row of the image could be decoded"), std::string::npos) << r.err;
  }
  // 35 chunks, the converted file cut at 60%: the chunks before the cut are
  // restored and kept, the one cut is not restored and not kept.
  const bytes good = read_file(corpus("real/paletted-zune.png"));
  const bytes converted = convert(good);
  const std::size_t cut = converted.size() * 6 / 10;
  write_file(dir / "zune.png", head(converted, cut));
  // Offsets in the converted file of the original's: less the CRs removed.
  auto converted_at = [&good](std::size_t at) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i + 1 < good.size() && i < at; ++i) removed += good[i] == '\r' && good[i + 1] == '\n';
    return at - removed;
  };
  std::size_t first_not_whole = 0;
  for (const auto &c : chunks_of(good))
    if (c.type == "IDAT" && converted_at(c.offset + 12 + c.length) > cut) {
      first_not_whole = c.offset + 8;
      break;
    }
  ASSERT_GT(first_not_whole, 0U);
  const layout l = layout_of(good);
  const std::uint64_t rows = rows_in(l, inflated_before(good, first_not_whole));
  ASSERT_GT(rows, 0U);
  const run_result r = quillon({"--correct", "--salvage", "--out=" + dir / "zune-out.png", dir / "zune.png"});
  EXPECT_EQ(find_sal(r.out).kept, rows) << r.out;
  EXPECT_TRUE(find_sal(r.out).verified);
  image a, b;
  ASSERT_TRUE(decode_png(corpus("real/paletted-zune.png"), a));
  ASSERT_TRUE(decode_png(dir / "zune-out.png", b));
  expect_rows_kept(l, a, b, rows);
}

TEST(Salvage, DataHoldingFewerRowsThanTheImageNeeds) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/kodim23.png"));
  // IHDR says 600 rows, the data hold the 512 of the photograph.
  bytes taller = good;
  taller[22] = 600 >> 8;
  taller[23] = 600 & 0xFF;
  const bytes ihdr = chunk("IHDR", bytes(taller.begin() + 16, taller.begin() + 29));
  std::copy(ihdr.begin(), ihdr.end(), taller.begin() + 8);
  write_file(dir / "taller.png", taller);
  const run_result r = quillon({"--salvage", "--out=" + dir / "out.png", dir / "taller.png"});
  EXPECT_EQ(r.status, 0x10);
  EXPECT_EQ(find_sal(r.out).kept, 512U) << r.out;
  EXPECT_EQ(find_sal(r.out).total, 600U);
  EXPECT_EQ(quillon({dir / "out.png"}).status, 0);
  image a, b;
  ASSERT_TRUE(decode_png(corpus("real/kodim23.png"), a));
  ASSERT_TRUE(decode_png(dir / "out.png", b));
  ASSERT_EQ(b.height, 600U);
  // The first 512 rows are the photograph's, the rest black.
  EXPECT_TRUE(std::equal(a.pixels.begin(), a.pixels.end(), b.pixels.begin()));
  for (std::size_t i = a.pixels.size(); i < b.pixels.size(); ++i)
    if (b.pixels[i] != (i % 4 == 3 ? 65535 : 0)) {
      ADD_FAILURE() << "pixel value " << i;
      break;
    }
}

TEST(Salvage, FilesWithoutAUsableImageAreAbandoned) {
  scratch_dir dir;
  const bytes good = read_file(corpus("pngsuite/basn2c08.png"));
  const auto chunks = chunks_of(good);
  // Nothing is zero-filled, compressed or written before a row is known to
  // be kept, and never after an invalid IHDR: the two small files below
  // would make gigabytes of zero rows first (for hours and for days).
  const bytes invalid_ihdr = concat({png_signature, chunk("IHDR", ihdr_data(16384, 16384, 255, 0)),
                                     chunk("IDAT", head(deflate(bytes(100, 0)), 20))});
  const bytes million_rows =
      concat({png_signature, chunk("IHDR", ihdr_data(1000000, 1000000, 8, 0)), chunk("IDAT", bytes{0x78, 0x9C})});
  ASSERT_EQ(invalid_ihdr.size(), 65U);
  ASSERT_EQ(million_rows.size(), 47U);
  struct abandoned {
    std::string label;
    bytes input;
    std::vector<std::string> options;
  };
  const std::vector<abandoned> cases = {
      {"no IDAT", read_file(corpus("pngsuite/xdtn0g01.png")), {}},
      {"bad signature", read_file(corpus("pngsuite/xs1n0g01.png")), {}},
      {"invalid IHDR", read_file(corpus("pngsuite/xd0n2c08.png")), {}},
      {"invalid IHDR of a large image", invalid_ihdr, {"--salvage-limit=1000000000000"}},
      {"10^6 by 10^6 pixels, no row in the data", million_rows, {"--salvage-limit=1000000000000"}},
      {"cut in the first header of the image data", head(good, chunks[1].offset + 6), {}},
      {"cut before any whole row", head(good, chunks[1].offset + 8 + 4), {}},
  };
  for (const auto &[label, input, options] : cases) {
    SCOPED_TRACE(label);
    write_file(dir / "in.png", input);
    std::vector<std::string> args = {"--salvage"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--out=" + dir / "out.png");
    args.push_back(dir / "in.png");
    const run_result r = quillon(args);
    EXPECT_EQ(r.status & 0x10, 0x10);
    EXPECT_FALSE(find_sal(r.out).found) << r.out;
    EXPECT_NE(r.out.find(" ERR "), std::string::npos);
    EXPECT_FALSE(file_exists(dir / "out.png"));
    EXPECT_EQ(temporaries(dir.path()), 0);
  }
}

// Above the pixel limit a file is not salvaged: it is checked as without
// --salvage, with a message naming the limit and the option that raises it.
TEST(Salvage, ImagesAboveThePixelLimitAreNotSalvaged) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/kodim23.png")); // 768 by 512: 393216 pixels
  const std::string cut = dir / "cut.png";
  write_file(cut, head(good, good.size() / 2));
  const run_result plain = quillon({"--verdict", cut});

  run_result r = quillon({"--salvage", "--salvage-limit=393215", "--verdict", "-e", "--out=" + dir / "out.png", cut});
  EXPECT_FALSE(find_sal(r.out).found);
  EXPECT_FALSE(file_exists(dir / "out.png"));
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(lines(r.out)[0], lines(plain.out)[0]); // the same ERR line
  EXPECT_NE(r.out.find(cut + ": unreadable: damaged PNG stream; not salvaged: more pixels than the salvage limit of "
                             "393215 (--salvage-limit=PIXELS raises it)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(cut + ": IDAT: not salvaged: 768 by 512 pixels is above the salvage limit of 393215 pixels "
                             "(--salvage-limit=PIXELS raises it)\n"),
            std::string::npos)
      << r.err;

  // At the limit it is salvaged.
  r = quillon({"--salvage", "--salvage-limit=393216", "--out=" + dir / "out.png", cut});
  EXPECT_TRUE(find_sal(r.out).found) << r.out;
  EXPECT_TRUE(file_exists(dir / "out.png"));

  // The default is 2^28 pixels: a cut 1-bit image of 65536 by 4097 pixels
  // (33 MB of image data) needs the option.
  const std::uint32_t width = 65536, height = 4097;
  bytes rows;
  for (int y = 0; y < 4; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), width / 8, static_cast<std::uint8_t>(0x55 << (y & 1)));
  }
  const bytes data = deflate(rows);
  write_file(dir / "wide.png", concat({png_signature, chunk("IHDR", ihdr_data(width, height, 1, 0)), chunk("IDAT", data)}));
  r = quillon({"--salvage", "-e", dir / "wide.png"});
  EXPECT_FALSE(find_sal(r.out).found) << r.out;
  EXPECT_NE(r.err.find("above the salvage limit of 268435456 pixels (--salvage-limit=PIXELS raises it)"),
            std::string::npos)
      << r.err;
  r = quillon({"--salvage", "--salvage-limit=268500992", "--out=" + dir / "wide-out.png", dir / "wide.png"});
  EXPECT_EQ(find_sal(r.out).kept, 4U) << r.out;
  EXPECT_TRUE(find_sal(r.out).verified);
  EXPECT_EQ(quillon({dir / "wide-out.png"}).status, 0);
}

// Unless --salvage-limit= is given, the missing rows filled with zeros may
// hold at most 64 MiB, or 64 times the rows kept: a file of a few hundred
// bytes declaring gigabytes of image is refused at once with the limit
// named, as the verdict and the JSON problem say.
TEST(Salvage, ZeroRowsAboveTheByteLimitAreNotSalvaged) {
  scratch_dir dir;
  // One IDAT chunk holding the first `kept` rows of a width by height
  // image, zero bytes under filter type 0; no IEND.
  const auto rows_cut = [](std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                           std::size_t row_bytes, std::size_t kept) {
    bytes rows;
    for (std::size_t y = 0; y < kept; ++y) {
      rows.push_back(0);
      rows.insert(rows.end(), row_bytes, static_cast<std::uint8_t>(y));
    }
    return concat({png_signature, chunk("IHDR", ihdr_data(width, height, depth, colour)), chunk("IDAT", deflate(rows))});
  };
  constexpr std::uint64_t ceiling = 64 << 20;
  struct zero_case {
    std::string label;
    bytes input;
    std::vector<std::string> options;
    std::uint64_t limit; // 0: salvaged
  };
  const std::vector<zero_case> cases = {
      // 16384 by 16384 RGBA16, one row: 2 GiB of zero rows (this cost 12 s
      // and a 2 MB output).
      {"2 GiB of zero rows", rows_cut(16384, 16384, 16, 6, 16384 * 8, 1), {}, ceiling},
      {"just over 64 MiB of zero rows", rows_cut(4096, 4097, 8, 6, 4096 * 4, 1), {}, ceiling},
      {"just under 64 MiB of zero rows", rows_cut(4096, 4096, 8, 6, 4096 * 4, 1), {}, 0},
      {"the limit lifted by --salvage-limit", rows_cut(4096, 4097, 8, 6, 4096 * 4, 1),
       {"--salvage-limit=16781312"}, 0},
      // 100 rows of 16385 bytes kept: up to 64 times 1638500 bytes of zeros.
      {"within 64 times the rows kept", rows_cut(16384, 6000, 8, 0, 16384, 100), {}, 0},
      {"above 64 times the rows kept", rows_cut(16384, 6501, 8, 0, 16384, 100), {}, 64 * 1638500},
  };
  for (const auto &[label, input, options, limit] : cases) {
    SCOPED_TRACE(label);
    write_file(dir / "in.png", input);
    std::filesystem::remove(dir / "out.png");
    std::vector<std::string> args = {"--salvage", "-e", "--verdict"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--out=" + dir / "out.png");
    args.push_back(dir / "in.png");
    const run_result r = quillon(args);
    EXPECT_EQ(r.status & 0x10, 0x10);
    EXPECT_EQ(temporaries(dir.path()), 0);
    if (limit == 0) {
      EXPECT_TRUE(find_sal(r.out).found) << r.out << r.err;
      EXPECT_EQ(quillon({dir / "out.png"}).status, 0);
      EXPECT_LT(read_file(dir / "out.png").size(), 200000U);
      continue;
    }
    EXPECT_FALSE(find_sal(r.out).found) << r.out;
    EXPECT_FALSE(file_exists(dir / "out.png"));
    const std::string n = std::to_string(limit);
    EXPECT_NE(r.err.find("bytes of missing rows to fill with zeros are above the salvage limit of " + n +
                         " bytes (--salvage-limit=PIXELS lifts it)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(": unreadable: damaged PNG stream; not salvaged: more missing rows to fill with zeros than "
                         "the salvage limit of " + n + " bytes (--salvage-limit=PIXELS lifts it)"),
              std::string::npos)
        << r.out;
    const run_result json = quillon({"--salvage", "--json", dir / "in.png"});
    EXPECT_NE(json.out.find("{\"kind\": \"salvage_zeros\", \"chunk\": \"IDAT\", \"offset\": 33, \"limit\": " + n + "}"),
              std::string::npos)
        << json.out;
  }
}

// A cut animation keeps the frames before the cut, acTL counting them;
// when none is kept beyond the image data's (the image data themselves
// cut) the animation chunks are left out and the output is the still
// image.  The verdict, the -e message and the JSON say how many frames
// were lost (status 0x10, as for rows lost).
TEST(Salvage, AnAnimationThatLostFramesIsWrittenAsItsStillImage) {
  scratch_dir dir;
  const bytes good = tiny_apng(4);
  const auto chunks = chunks_of(good);
  std::size_t idat = 0, last_fdat = 0;
  for (const auto &c : chunks) {
    if (c.type == "IDAT") idat = c.offset;
    if (c.type == "fdAT") last_fdat = c.offset;
  }
  struct frames_case {
    const char *label;
    bytes input;
    std::uint64_t lost; // frames
    std::string clause; // of the verdict, after "NAME: "
    std::string frames; // the -e message's clause on frames
  };
  const frames_case cases[] = {
      {"IEND missing", head(good, good.size() - 12), 0,
       "repaired: IEND added, every row kept after damaged PNG stream; the file ends early", ""},
      {"cut inside the last fdAT", head(good, last_fdat + 10), 1,
       "salvaged: every row kept after damaged PNG stream, 3 of 4 frames kept; the file ends early",
       "3 of 4 frames kept"},
      // The cut fcTL is the one the read ends at.
      {"cut after the last fcTL", head(good, last_fdat), 1,
       "salvaged: every row kept after damaged PNG stream, 3 of 4 frames kept; the file ends early",
       "3 of 4 frames kept"},
      {"cut inside the image data", head(good, idat + 8 + chunks_of(good)[3].length - 6), 3,
       "salvaged: 3 of 4 rows kept after damaged PNG stream, animation dropped: 3 of 4 frames lost; the file ends early",
       "animation dropped: 3 of 4 frames lost"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    std::filesystem::remove(out);
    const run_result r = quillon({"--salvage", "-e", "--verdict", "--out=" + out, in});
    EXPECT_TRUE(find_sal(r.out).found) << r.out << r.err;
    EXPECT_NE(r.out.find(in + ": " + c.clause + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status & 0x10, c.lost > 0 ? 0x10 : 0) << r.out;
    EXPECT_EQ(c.frames.empty() || r.err.find(c.frames + "\n") != std::string::npos, true) << r.err;
    EXPECT_EQ(r.err.find("frames lost") != std::string::npos || r.err.find("frames kept") != std::string::npos,
              c.lost > 0)
        << r.err;
    const bytes written = read_file(out);
    std::vector<std::string> types;
    for (const auto &k : chunks_of(written)) types.push_back(k.type);
    if (c.lost == 0) {
      EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "fcTL",
                                                 "fdAT", "IEND"}));
      // The frames as they were.
      for (std::size_t i = 4; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(bytes(written.begin() + static_cast<long>(chunks_of(written)[i].offset),
                        written.begin() + static_cast<long>(chunks_of(written)[i].offset + 12 + chunks[i].length)),
                  bytes(good.begin() + static_cast<long>(chunks[i].offset),
                        good.begin() + static_cast<long>(chunks[i].offset + 12 + chunks[i].length)));
    } else if (c.frames.find("kept") != std::string::npos) {
      // The frames before the cut, acTL counting them.
      EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT",
                                                 "IEND"}));
      EXPECT_EQ(get32(written, chunks_of(written)[1].offset + 8), 3U);
      EXPECT_EQ(quillon({out}).status, 0);
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      EXPECT_EQ(quillon({out}).status, 0);
    }
    const run_result json = quillon({"--salvage", "--json", in});
    EXPECT_NE(json.out.find("\"frames_lost\": " + std::to_string(c.lost) + "}"), std::string::npos) << json.out;
  }

  // Frames lost, like rows lost, replace a file in place only with a
  // suffix; the verdict's reason holds every clause.
  const std::string in = dir / "in place.png";
  const bytes cut = head(good, last_fdat + 10);
  write_file(in, cut);
  const run_result r = quillon({"--salvage", "--verdict", "--in-place", in});
  EXPECT_EQ(read_file(in), cut);
  EXPECT_NE(r.err.find(in + ": not replaced in place: 1 of 4 frames lost; --in-place=SUFFIX replaces it"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find(in + ": salvaged: every row kept after damaged PNG stream, 3 of 4 frames kept, not replaced "
                            "in place; the file ends early\n"),
            std::string::npos)
      << r.out;
}

TEST(Salvage, ReportingAndOptions) {
  scratch_dir dir;
  const bytes good = read_file(corpus("real/kodim23.png"));
  const std::string cut = dir / "cut 60%.png";
  write_file(cut, head(good, good.size() * 6 / 10));

  // Without an output the file is salvaged all the same, and reported.
  run_result r = quillon({"--salvage", cut});
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2U) << r.out;
  EXPECT_EQ(out[0], "IDAT ERR 0c read Success Success damaged_PNG_stream " + cut);
  const std::uint64_t rows = rows_in(layout_of(good), inflated_before(good, good.size() * 6 / 10));
  const std::string sal = "IDAT SAL rows " + std::to_string(rows) + " 512 ";
  EXPECT_EQ(out[1].substr(0, sal.size()), sal);
  EXPECT_EQ(out[1].substr(out[1].size() - cut.size() - 1), " " + cut);
  EXPECT_EQ(r.status, 0x1C);
  EXPECT_EQ(r.err, "");

  // Without an output name nothing is written: the message tells what
  // could be.
  r = quillon({"--salvage", "-e", cut});
  EXPECT_NE(r.err.find(cut + ": IDAT: could be salvaged after \"damaged PNG stream\": " + std::to_string(rows) +
                       " of 512 rows kept, " + std::to_string(512 - rows) +
                       " filled with zeros; nothing written without an output name\n"),
            std::string::npos)
      << r.err;

  r = quillon({"--salvage", "-q", "--out=" + dir / "q.png", cut});
  EXPECT_EQ(lines(r.out).size(), 1U); // the ERR line only
  EXPECT_TRUE(file_exists(dir / "q.png"));

  // The verdict says salvaged when rows were lost, repaired when none was.
  write_file(dir / "no-iend.png", head(good, good.size() - 12));
  r = quillon({"--verdict", "--salvage", "--out=" + dir / "v1.png", cut, "--out=" + dir / "v2.png", dir / "no-iend.png"});
  out = lines(r.out);
  ASSERT_EQ(out.size(), 7U) << r.out;
  EXPECT_EQ(out[2], cut + ": salvaged: " + std::to_string(rows) + " of 512 rows kept after damaged PNG stream; the file ends early");
  EXPECT_EQ(out[5],
            dir / "no-iend.png" + ": repaired: IEND added, every row kept after damaged PNG stream; the file ends early");
  EXPECT_EQ(out[6], "quillon: 2 files: 1 repaired, 1 salvaged");
  // Without output names nothing was salvaged: the verdict tells what could be.
  r = quillon({"-q", "--verdict", "--salvage", cut, dir / "no-iend.png"});
  EXPECT_EQ(r.out, cut + ": unreadable: " + std::to_string(rows) +
                       " of 512 rows could be salvaged after damaged PNG stream, with an output name; the file ends "
                       "early\n" +
                       dir / "no-iend.png" +
                       ": repairable: IEND could be added, every row kept after damaged PNG stream, with an output "
                       "name; the file ends early\n" +
                       "quillon: 2 files: 1 repairable, 1 unreadable\n");

  // The option acts on the files after it only.
  r = quillon({"--out=" + dir / "a.png", cut, "--salvage", "--out=" + dir / "b.png", cut});
  EXPECT_FALSE(file_exists(dir / "a.png"));
  EXPECT_TRUE(file_exists(dir / "b.png"));

  // The other options apply to the rebuilt file: IDAT chunks of 1000 bytes.
  r = quillon({"--salvage", "--max=1000", "--out=" + dir / "m.png", cut});
  for (const auto &c : chunks_of(read_file(dir / "m.png")))
    if (c.type == "IDAT") {
      EXPECT_LE(c.length, 1000U);
    }
  EXPECT_EQ(quillon({dir / "m.png"}).status, 0);
}

} // namespace
