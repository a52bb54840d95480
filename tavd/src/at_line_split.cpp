// V.250 splitting of a command line into single commands, and the table key of a command.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "tavd/at_line.h"

namespace {

// Cuts one V.250 command line into a linked list of single commands, and derives the key under
// which a command is looked up in the tables. The splitter walks the line once as a state machine
// and rebuilds the current command in buf_ with its own "AT" in front; finish() adds the CR and
// links a heap copy at the tail, so list order is line order. For example "ATE0V1;+CMEE=1\r"
// becomes "ATE0\r", "ATV1\r" and "AT+CMEE=1\r". A syntax error discards the whole list; on success
// the caller owns the nodes.
enum split_state_e {
  ST_CMD_START,
  ST_BASIC_ARG,
  ST_SREG,
  ST_SVALUE,
  ST_QUERY_END,
  ST_DIAL,
  ST_EXT_NAME,
  ST_EXT_ARGS,
};

// The cast matters: toupper() and isalpha() are undefined for negative values, which a plain char
// may hold.
inline int up(char c) { return toupper(static_cast<unsigned char>(c)); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }

// Command being built: at most ATIEXT_AT_CMD_MAX_LEN bytes, CR included, plus a zero byte.
struct cmd_buf_st {
  char bytes[ATIEXT_AT_CMD_MAX_LEN + 1];
  uint32_t len;

  void clear() { len = 0; }
  bool put(char c) {
    if (len >= ATIEXT_AT_CMD_MAX_LEN) return false;
    bytes[len++] = c;
    return true;
  }
  // Needs an empty buffer, which ST_CMD_START provides with clear(). The letter keeps its case;
  // only the table key is upper-cased.
  bool start(char c) { return put('A') && put('T') && put(c); }
};

// Good for one run(): position, state and tail are never reset. The line is borrowed and must stay
// valid until run() returns.
class splitter {
 public:
  splitter(const char* line, uint32_t length) : line_(line), len_(length) {}

  // -> 0 or -1; commands go to list_.
  int32_t run(atiext_at_node_st** out) {
    int32_t rc = scan();
    if (rc != 0) {
      dt_at_free_node_list(&head_);
      return -1;
    }
    *out = head_;
    head_ = nullptr;
    return 0;
  }

 private:
  bool more() const { return pos_ < len_; }
  char cur() const { return line_[pos_]; }
  // Skips spaces; false when the line ends first.
  bool skip_spaces() {
    while (more() && cur() == ' ') ++pos_;
    return more();
  }
  // Only ever clears *ok, so an earlier failure sticks. No digit at all is accepted.
  void copy_digits_ok(bool* ok) {
    while (more() && is_digit(cur())) {
      if (!buf_.put(cur())) *ok = false;
      ++pos_;
    }
  }

  // Appends CR to the command and adds it to the list.
  bool finish() {
    // The CR counts towards the limit, so the command text itself can have at most
    // ATIEXT_AT_CMD_MAX_LEN - 1 bytes.
    if (!buf_.put('\r')) return false;
    auto* node = static_cast<atiext_at_node_st*>(malloc(sizeof(atiext_at_node_st)));
    if (node == nullptr) return false;
    node->str = static_cast<char*>(malloc(buf_.len + 1));
    if (node->str == nullptr) {
      free(node);
      return false;
    }
    memcpy(node->str, buf_.bytes, buf_.len);
    node->str[buf_.len] = '\0';
    // The length includes the CR but not the zero byte.
    node->len = static_cast<uint16_t>(buf_.len);
    node->next = nullptr;
    *tail_ = node;
    tail_ = &node->next;
    buf_.clear();
    return true;
  }

  // End of a command at ";" (true: go on with command start) or CR (done_ set).
  // -> false on any other byte or failure.
  bool end_at(char c) {
    // The position moves past ";" before the next command starts; at CR it stays, and bytes after
    // the CR are never looked at.
    if (c == ';') {
      ++pos_;
      state_ = ST_CMD_START;
      return finish();
    }
    if (c == '\r') {
      done_ = true;
      return finish();
    }
    return false;
  }

  // Reads up to the first CR outside quotes. A line that ends without one fails, except where a
  // lone "&" stops the scan early.
  int32_t scan() {
    if (len_ > ATIEXT_AT_CMD_MAX_LEN || len_ < 2 || up(line_[0]) != 'A' || up(line_[1]) != 'T')
      return -1;
    pos_ = 2;
    state_ = ST_CMD_START;
    bool ok = true;
    while (!done_) {
      switch (state_) {
        case ST_CMD_START: {
          if (!skip_spaces()) return -1;
          buf_.clear();
          char c = cur();
          // S and D must be tested before the general letter branch, which would take them as
          // basic commands and reject "=", "?" or a dial string.
          int u = up(c);
          if (c == '+' || c == '^' || c == '$') {
            if (!buf_.start(c)) return -1;
            ++pos_;
            state_ = ST_EXT_NAME;
          } else if (u == 'S') {
            if (!buf_.start(c)) return -1;
            ++pos_;
            copy_digits_ok(&ok);
            if (!ok) return -1;
            state_ = ST_SREG;
          } else if (u == 'D') {
            if (!buf_.start(c)) return -1;
            ++pos_;
            state_ = ST_DIAL;
          } else if (c == '&') {
            // Commands finished so far are kept. For "AT&\r" the list stays empty although the
            // result is 0, so a caller has to check the list too.
            if (pos_ + 1 >= len_ || !is_letter(line_[pos_ + 1])) return 0;  // rest ignored
            if (!buf_.start('&') || !buf_.put(line_[pos_ + 1])) return -1;
            pos_ += 2;
            state_ = ST_BASIC_ARG;
          } else if (c == '\r' || c == ';') {
            // An empty command becomes a plain "AT\r": from "AT\r" itself, and also after a
            // trailing ";" as in "ATE0;\r".
            if (!buf_.put('A') || !buf_.put('T') || !end_at(c)) return -1;
          } else if (is_letter(c)) {
            if (!buf_.start(c)) return -1;
            ++pos_;
            state_ = ST_BASIC_ARG;
          } else {
            return -1;
          }
          break;
        }
        case ST_BASIC_ARG: {
          copy_digits_ok(&ok);
          if (!ok || !skip_spaces()) return -1;
          char c = cur();
          // Basic commands may follow each other without ";". The position stays on the letter or
          // "&", as ST_CMD_START reads it again. A "+" here is an error, so "ATE0+CMEE=1\r" fails
          // while "ATE0;+CMEE=1\r" is accepted.
          if (is_letter(c) || c == '&') {
            if (!finish()) return -1;
            state_ = ST_CMD_START;
          } else if (!end_at(c)) {
            return -1;
          }
          break;
        }
        case ST_SREG: {
          if (!skip_spaces()) return -1;
          char c = cur();
          if (c == '?' || c == '=') {
            if (!buf_.put(c)) return -1;
            ++pos_;
            state_ = c == '?' ? ST_QUERY_END : ST_SVALUE;
          } else if (!end_at(c)) {
            return -1;
          }
          break;
        }
        case ST_SVALUE: {
          if (!skip_spaces()) return -1;
          // The value may be empty: "ATS4=\r" passes through unchanged.
          copy_digits_ok(&ok);
          if (!ok) return -1;
          state_ = ST_QUERY_END;
          break;
        }
        case ST_QUERY_END: {
          if (!skip_spaces() || !end_at(cur())) return -1;
          break;
        }
        case ST_DIAL: {
          if (!more()) return -1;
          char c = cur();
          if (c == '\r') {
            if (!end_at(c)) return -1;
          } else if (c == ';') {
            // Unlike elsewhere, ";" is copied into the command, because in a dial string it asks
            // for a voice call: "ATD123;\r" stays one command.
            if (!buf_.put(c)) return -1;
            ++pos_;
            // Only CR may follow: a dial command is the last command of its line.
            if (!skip_spaces() || cur() != '\r' || !end_at('\r')) return -1;
          } else {
            if (!buf_.put(c)) return -1;
            ++pos_;
          }
          break;
        }
        case ST_EXT_NAME: {
          // Runs before each byte of the name, so spaces inside it vanish: "AT+C MEE?" becomes
          // "AT+CMEE?". In the arguments spaces are kept.
          if (!skip_spaces()) return -1;
          char c = cur();
          if (c == '?' || c == '=') {
            if (!buf_.put(c)) return -1;
            ++pos_;
            state_ = c == '?' ? ST_QUERY_END : ST_EXT_ARGS;
          } else if (c == ';' || c == '\r') {
            if (!end_at(c)) return -1;
          } else {
            if (!buf_.put(c)) return -1;
            ++pos_;
          }
          break;
        }
        case ST_EXT_ARGS: {
          if (!more()) return -1;
          char c = cur();
          if (c == ';' || c == '\r') {
            if (!end_at(c)) return -1;
          } else if (c == '"') {
            // A quoted string is text up to and including its closing quote.
            do {
              // Copying before testing gets past the opening quote. A ";" or CR inside the quotes
              // is plain text; a missing closing quote fails the line.
              if (!buf_.put(cur())) return -1;
              ++pos_;
            } while (more() && cur() != '"');
            if (!more() || !buf_.put(cur())) return -1;
            ++pos_;
          } else {
            if (!buf_.put(c)) return -1;
            ++pos_;
          }
          break;
        }
      }
    }
    return 0;
  }

  const char* line_;
  uint32_t len_;
  uint32_t pos_ = 0;
  split_state_e state_ = ST_CMD_START;
  bool done_ = false;
  cmd_buf_st buf_{};
  atiext_at_node_st* head_ = nullptr;
  // Points at the link the next node goes into, at first head_ itself, so a splitter must not be
  // copied or moved.
  atiext_at_node_st** tail_ = &head_;
};

}  // namespace

extern "C" {

// Accepts a null or empty list. A node's str may be null: the line handler clears it after passing
// the text to a response queue, which keeps the text from being freed twice.
void dt_at_free_node_list(atiext_at_node_st** list) {
  if (list == nullptr) return;
  atiext_at_node_st* node = *list;
  while (node != nullptr) {
    atiext_at_node_st* next = node->next;
    free(node->str);
    free(node);
    node = next;
  }
  *list = nullptr;
}

int32_t dt_at_split_cmd_line(const char* line, uint32_t length, atiext_at_node_st** cmd_list) {
  if (cmd_list == nullptr) return -1;
  *cmd_list = nullptr;
  if (line == nullptr) return -1;
  // The command buffer is large; keep it off small thread stacks.
  auto* s = new (std::nothrow) splitter(line, length);
  if (s == nullptr) return -1;
  // The nodes are separate heap blocks, so they outlive the splitter deleted next.
  int32_t rc = s->run(cmd_list);
  delete s;
  return rc;
}

// Returns the key length, which is also the offset in cmd of the first byte after the key, since
// key bytes match command bytes one to one. "ATE0\r" gives "ATE" and 3, leaving "0\r" as
// parameter.
int32_t sc_atiext_build_at_key(const char* cmd, uint32_t length, char* key, uint32_t key_size) {
  if (cmd == nullptr || key == nullptr || key_size < ATIEXT_AT_KEY_MAX_LEN + 1 || length < 3)
    return -1;
  char c2 = cmd[2];
  uint32_t n = 0;
  // Reads past the end give a zero byte, so the look-ahead below needs no length checks.
  auto byte = [&](uint32_t i) -> char { return i < length ? cmd[i] : '\0'; };
  if (c2 == '+' || c2 == '^') {
    // Longer names are cut at ATIEXT_AT_KEY_MAX_LEN, so a table name beyond that length can never
    // match.
    while (n < ATIEXT_AT_KEY_MAX_LEN && n < length) {
      char c = cmd[n];
      if (c == '=' || c == '?' || c == '\r') break;
      key[n++] = static_cast<char>(up(c));
    }
    if (n < 3) return -1;  // a command that does not start with a name
  } else if (up(c2) == 'D') {
    memcpy(key, "ATD", 3);
    n = 3;
    // A "T", "E" or "EX" after D becomes part of the key; anything else, such as the number in
    // "ATD123", is left as parameter.
    int c3 = up(byte(3));
    if (c3 == 'T') {
      key[n++] = 'T';
    } else if (c3 == 'E') {
      key[n++] = 'E';
      if (up(byte(4)) == 'X') key[n++] = 'X';
    }
  } else if (c2 == '&') {
    if (!is_letter(byte(3))) return -1;
    memcpy(key, "AT&", 3);
    key[3] = static_cast<char>(up(byte(3)));
    n = 4;
  } else if (up(c2) == 'S' && is_digit(byte(3))) {
    memcpy(key, "ATS", 3);
    key[3] = byte(3);
    n = 4;
  } else if (is_letter(c2)) {
    key[0] = 'A';
    key[1] = 'T';
    key[2] = static_cast<char>(up(c2));
    n = 3;
  } else {
    // Plain "AT\r" and "$" commands end here: they have no key, match no table and are left for
    // the modem.
    return -1;
  }
  key[n] = '\0';
  return static_cast<int32_t>(n);
}

}  // extern "C"
