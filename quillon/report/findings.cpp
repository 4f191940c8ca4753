#include "report/findings.h"

#include "base/support.h"

#include <cstdio>
#include <cstring>

void findings_init(struct findings *findings, int out_named) {
  clear(findings, sizeof *findings);
  findings->status = 0;
  findings->out_named = out_named != 0;
  findings->salvaged = 0;
  findings->refused = 0;
  findings->hint = HINT_NONE;
  findings->in_place = 0;
  findings->count = 0;
  findings->more = 0;
  findings->reason[0] = '\0';
}

void findings_note(struct file *file, problem_kind kind, std::uint32_t type, std::uint32_t value, std::uint64_t count) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  if (findings->count >= FINDINGS_PROBLEMS) {
    if (findings->more < 0xFFFF) ++findings->more;
    return;
  }
  problem &p = findings->problems[findings->count++];
  p.kind = kind;
  p.type = type;
  p.value = value;
  p.count = count;
}

void findings_reason(struct findings *findings, const char *what, int err) {
  if (findings == nullptr || findings->reason[0] != '\0') return;
  if (err != 0)
    std::snprintf(findings->reason, sizeof findings->reason, "%s: %s", what, std::strerror(err));
  else
    std::snprintf(findings->reason, sizeof findings->reason, "%s", what);
}

void findings_file_reason(struct file *file, const char *what, int err) { findings_reason(file->findings, what, err); }

void findings_hint(struct file *file, finding_hint hint) {
  if (file->findings != nullptr && file->findings->hint == HINT_NONE) file->findings->hint = hint;
}

const char *hint_message(finding_hint hint) {
  switch (hint) {
  case HINT_CORRECT:
    return "hint: the signature shows line ends converted as text; try --correct";
  case HINT_SALVAGE:
    return "hint: the file ends early; try --salvage to keep the rows before the cut";
  default:
    return "";
  }
}

