// The search for one chunk's reading under a line-end conversion: which
// CRs were put in or taken out (or which bytes exchanged, CR for LF or LF
// for CR) so that the chunk's CRC matches and a sound header follows it.
// The file as a whole, its signature and its patched stream are in
// lineends.h; this room only chooses the edits of one chunk at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Bounds of the search.  For a replaced byte (CR to LF, LF to CR) at most
// 32 candidate bytes in a chunk's data and CRC, since 32 CRC bits cannot
// tell more apart; for a removed or added CR at most LE_BUDGET candidate
// placements tried for one chunk, and at most LE_WORK steps of them (a
// placement of k CRs costs k + 1).  A chunk whose search found one reading
// is restored though up to LE_UNSEEN placements were past the budget and
// not examined: a second reading among them would need its CRC to match by
// chance, which for all of them together is below 2^-12.
constexpr std::uint64_t LE_BUDGET = 1000000;
constexpr std::uint64_t LE_WORK = std::uint64_t{1} << 28;
constexpr std::uint64_t LE_UNSEEN = std::uint64_t{1} << 20;

// The four conversions, in the order of lineends.cpp's table.
enum class le_kind : std::uint8_t { crlf_to_lf, lf_to_crlf, cr_to_lf, lf_to_cr };
constexpr le_kind LE_CRLF_TO_LF = le_kind::crlf_to_lf; // every CR-LF became LF: CRs are put back before LFs
constexpr le_kind LE_LF_TO_CRLF = le_kind::lf_to_crlf; // every lone LF became CR-LF: CRs before LFs are removed
constexpr le_kind LE_CR_TO_LF = le_kind::cr_to_lf;     // every CR became LF: LFs are turned back into CRs
constexpr le_kind LE_LF_TO_CR = le_kind::lf_to_cr;     // every LF became CR: CRs are turned back into LFs

// A CR put in before the byte at raw, the byte at raw removed, or the byte at
// raw exchanged (CR for LF or LF for CR).
enum class le_edit_kind : std::uint8_t { insert, remove, swap };
constexpr le_edit_kind EDIT_INSERT = le_edit_kind::insert, EDIT_DELETE = le_edit_kind::remove,
                       EDIT_SWAP = le_edit_kind::swap;

struct le_edit {
  std::uint64_t raw;
  le_edit_kind kind;
};

// A growing list of edits in raw order; failed once memory ran out, and
// then nothing more is added.  The caller frees edit.
struct le_edits {
  le_edit *edit;
  std::size_t count;
  std::size_t room;
  bool failed;
};

// The file as read, and the conversion it shows.
struct le_file {
  const std::uint8_t *raw;
  std::uint64_t size;
  le_kind kind;
};

// What the search of one chunk gives.
enum class le_result : std::int8_t { bound = -1, ambiguous = 0, done = 1 };
constexpr le_result LE_DONE = le_result::done, LE_AMBIGUOUS = le_result::ambiguous, LE_BOUND = le_result::bound;

// Appends one edit; sets l.failed when memory runs out.  Never stops.
void edits_add(le_edits &l, std::uint64_t raw, le_edit_kind kind);

// Whether a sound header (a length up to 2^31-1, a valid type) can be read
// from the raw position under the conversion; flag: a CR has been put in
// before the LF at pos (CR-LF to LF only).  Never stops.
bool le_sound_header(const le_file &f, std::uint64_t pos, int flag);

// Searches the chunk whose header begins at the raw position pos (flag as
// for le_sound_header) for exactly one reading.  LE_DONE: the reading's
// edits are appended to out in raw order, pos and flag move past its CRC
// and *type_out receives its type; LE_AMBIGUOUS: none or more than one
// reading; LE_BOUND: the bounds above, or memory, cut the search short.
// work: the steps left for the whole file, less what this chunk's search
// took (at most LE_WORK of them are spent on one chunk).  Never stops: all
// it allocates is freed before it returns.
le_result le_search_chunk(const le_file &f, std::uint64_t &pos, int &flag, le_edits &out, std::uint32_t *type_out,
                          std::uint64_t &work);
