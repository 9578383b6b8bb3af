/*
 * Compiles glob patterns into token sequences and matches paths against them. Compile has Expand
 * rewrite the braces into plain texts, one per alternative, and CompileSequence turns each text
 * into tokens; Match then succeeds as soon as one sequence takes the whole path. Syntax is checked
 * entirely while compiling, so matching can only answer true or false. Matching does not change
 * the pattern: its scratch memory belongs to the single call.
 */
#include "lib/glob/glob.h"

#include <utility>

namespace larimo::glob {

// Allocated and never freed, so the reference stays usable while other static objects are
// destroyed at exit.
const Error& ErrBadPattern = *new Error(NewError("syntax error in pattern"));

namespace {

Error Bad(std::string_view why) { return Wrap(ErrBadPattern, std::string(why)); }

// One code point of UTF-8 at `s[i]`, and its length; a byte that starts no valid sequence
// stands for itself, so that any name can be matched.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 starts with 110 and means two bytes. A
  // continuation byte such as 0xA9 gives 0 and is taken alone.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) return {b, 1};
  // The mask keeps the payload bits of the first byte. For 0xC3 0xA9 it is 0x1F and leaves 3; the
  // second byte adds 0x29, which gives code point 0xE9.
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The end of the class starting at `open` ("["), just past its "]"; npos when unclosed.
size_t ClassEnd(std::string_view s, size_t open) {
  size_t i = open + 1;
  if (i < s.size() && (s[i] == '^' || s[i] == '!')) ++i;
  // A "]" directly after the opening ends the class, so "[]" returns 2 here, and CompileSequence
  // refuses it as empty.
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ']') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Replaces the first brace group of `text` by each of its alternatives, recursively, and
// appends the results to `out`.
Status Expand(const std::string& text, std::vector<std::string>* out) {
  size_t open = std::string::npos;
  // Looks for the first brace that is neither escaped nor inside a class, so "[{]a" has no group
  // and is kept whole.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '[') {
      size_t end = ClassEnd(text, i);
      if (end == std::string_view::npos) break;  // compiling reports it
      i = end - 1;
    } else if (text[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    // Checked at each result, so a huge product stops at the 4097th text instead of being built in
    // full.
    if (out->size() >= kMaxAlternatives) return Bad("too many alternatives");
    out->push_back(text);
    return Ok();
  }
  std::vector<std::pair<size_t, size_t>> alts;  // [begin, end) of each alternative
  size_t depth = 0, begin = open + 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      size_t end = ClassEnd(text, i);
      // An unclosed class hides the closing brace of the group, so the scan cannot go on as it
      // could without a group.
      if (end == std::string_view::npos) return Bad("unclosed character class");
      i = end - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      alts.emplace_back(begin, i);
      begin = i + 1;
    } else if (c == '}') {
      alts.emplace_back(begin, i);
      std::string prefix = text.substr(0, open), suffix = text.substr(i + 1);
      // Each new text is scanned again from its start, which takes care of nested and later
      // groups. "x{a,{b,c}d}y" gives "xay" and "x{b,c}dy", and the second gives "xbdy" and "xcdy".
      for (auto [b, e] : alts) {
        LARIMO_RETURN_IF_ERROR(Expand(prefix + text.substr(b, e - b) + suffix, out));
      }
      return Ok();
    }
  }
  return Bad("unclosed brace");
}

}  // namespace

Result<Pattern::Sequence> Pattern::CompileSequence(std::string_view s) {
  Sequence seq;
  bool afterSeparator = true;  // at the start of a component
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    Token t;
    if (c == '\\') {
      if (i + 1 == s.size()) return Bad("trailing backslash");
      t.ch = s[i + 1];
      seq.push_back(t);
      i += 2;
      afterSeparator = false;
      continue;
    }
    if (c == '*') {
      size_t n = 0;
      while (i + n < s.size() && s[i + n] == '*') ++n;
      bool wholeBefore = afterSeparator;
      bool atEnd = i + n == s.size();
      bool slashAfter = !atEnd && s[i + n] == '/';
      i += n;
      afterSeparator = false;
      // Both sides must be component borders for the special meaning. In "a**b" the stars follow a
      // letter, so they become one kStar.
      if (n >= 2 && wholeBefore && (atEnd || slashAfter)) {
        if (slashAfter) {
          t.op = Op::kDirsPrefix;
          ++i;  // the "/" belongs to the token
          afterSeparator = true;
        } else if (!seq.empty()) {
          seq.pop_back();  // the "/" before it
          t.op = Op::kSlashSuffix;
        } else {
          t.op = Op::kAnyAll;
        }
      } else {
        t.op = Op::kStar;
      }
      seq.push_back(std::move(t));
      continue;
    }
    afterSeparator = c == '/';
    if (c == '?') {
      t.op = Op::kAnyChar;
      seq.push_back(t);
      ++i;
      continue;
    }
    if (c != '[') {
      // Literals are single bytes. A character of several bytes becomes several tokens, which
      // match the same bytes of the path in turn.
      t.ch = c;
      seq.push_back(t);
      ++i;
      continue;
    }
    t.op = Op::kClass;
    ++i;
    if (i < s.size() && (s[i] == '^' || s[i] == '!')) {
      t.negated = true;
      ++i;
    }
    // One class member, escapes resolved; false at the end of the pattern.
    auto member = [&](uint32_t* cp) {
      // An escape lets "]" or "-" be an ordinary member, as in "[\]]".
      if (i < s.size() && s[i] == '\\') ++i;
      if (i >= s.size()) return false;
      auto [v, len] = Decode(s, i);
      *cp = v;
      i += len;
      return true;
    };
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (;;) {
      if (i >= s.size()) return Bad("unclosed character class");
      if (s[i] == ']') {
        ++i;
        break;
      }
      uint32_t lo = 0, hi = 0;
      if (!member(&lo)) return Bad("unclosed character class");
      hi = lo;
      // A "-" right before the "]" is a member itself: "[a-]" holds "a" and "-". A single member
      // is stored as a range with equal ends.
      if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
        ++i;
        if (!member(&hi)) return Bad("unclosed character class");
        if (hi < lo) return Bad("reversed character range");
      }
      ranges.emplace_back(lo, hi);
    }
    if (ranges.empty()) return Bad("empty character class");
    t.ranges = std::move(ranges);
    seq.push_back(std::move(t));
  }
  return seq;
}

namespace {

using Memo = std::vector<uint8_t>;

}  // namespace

bool Pattern::MatchSequence(const Sequence& seq, std::string_view path) {
  const size_t n = path.size();
  // Failed (token, position) pairs at the wildcards that branch, so that no pair is tried
  // twice: matching stays within tokens x characters.
  // One wildcard alone cannot revisit a pair.
  size_t branching = 0;
  for (const Token& t : seq) branching += t.op == Op::kStar || t.op == Op::kDirsPrefix;
  Memo failed;
  // Marks a pair on its first visit and reports it on the next. Marking before the outcome is
  // known is enough, because a success ends the whole search, so coming back means that the first
  // try failed.
  auto seen = [&](size_t ti, size_t si) {
    if (branching < 2) return false;
    if (failed.empty()) failed.assign((seq.size() + 1) * (n + 1), 0);
    uint8_t& f = failed[ti * (n + 1) + si];
    return std::exchange(f, 1) != 0;
  };
  // Runs through the tokens in a loop and recurses only where a wildcard has several places to
  // stop. The lambda receives itself as `self` because it cannot name itself.
  auto rec = [&](auto& self, size_t ti, size_t si) -> bool {
    for (; ti < seq.size(); ++ti) {
      const Token& t = seq[ti];
      switch (t.op) {
        case Op::kLiteral:
          if (si >= n || path[si] != t.ch) return false;
          ++si;
          break;
        case Op::kAnyChar:
        case Op::kClass: {
          if (si >= n || path[si] == '/') return false;
          auto [cp, len] = Decode(path, si);
          if (t.op == Op::kClass) {
            bool in = false;
            for (auto [lo, hi] : t.ranges) in = in || (cp >= lo && cp <= hi);
            // A plain class needs the character inside its ranges, a negated one needs it outside;
            // equal flags mean the wrong side.
            if (in == t.negated) return false;
          }
          si += len;
          break;
        }
        case Op::kStar:
          if (seen(ti, si)) return false;
          // Tries the shortest run first and tests the rest before looking at path[k], so a star
          // can stop at a "/" or at the end. For "*.md" on "x.md", k = 0 fails and k = 1 matches.
          for (size_t k = si;; ++k) {
            if (self(self, ti + 1, k)) return true;
            if (k >= n || path[k] == '/') return false;
          }
        case Op::kAnyAll:
          return true;
        case Op::kDirsPrefix:
          if (seen(ti, si)) return false;
          if (self(self, ti + 1, si)) return true;
          for (size_t k = si; k < n; ++k) {
            if (path[k] == '/' && self(self, ti + 1, k + 1)) return true;
          }
          return false;
        case Op::kSlashSuffix:
          if (si == n || path[si] == '/') {
            if (ti + 1 == seq.size()) return true;
          }
          return false;
      }
    }
    // Tokens used up with path left over is no match: "abc" on "abcd" stops at 3 of 4.
    return si == n;
  };
  return rec(rec, 0, 0);
}

Result<Pattern> Pattern::Compile(std::string_view pattern) {
  std::vector<std::string> texts;
  LARIMO_RETURN_IF_ERROR(Expand(std::string(pattern), &texts));
  Pattern p;
  p.alternatives_.reserve(texts.size());
  for (const std::string& t : texts) {
    // One bad alternative refuses the whole pattern, even if the others are well formed.
    LARIMO_ASSIGN_OR_RETURN(Sequence seq, CompileSequence(t));
    p.alternatives_.push_back(std::move(seq));
  }
  return p;
}

bool Pattern::Match(std::string_view path) const {
  for (const Sequence& seq : alternatives_) {
    if (MatchSequence(seq, path)) return true;
  }
  return false;
}

Result<bool> Match(std::string_view pattern, std::string_view path) {
  LARIMO_ASSIGN_OR_RETURN(Pattern p, Pattern::Compile(pattern));
  return p.Match(path);
}

}  // namespace larimo::glob
