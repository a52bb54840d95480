/*
 * Runs a text menu that turns typed numbers into driver requests and prints the results. menu_loop
 * builds one Session, whose run loop asks for a choice and passes it to the handler for that kind
 * of register or pin. Handlers collect their values through ask, fill a record and send it through
 * call, which the 12-byte register requests reach by way of reg. A failed request is reported in
 * call and ends the current operation, not the loop. The end of input is kept in the session's eof
 * flag, which run checks around each choice.
 */
#include "regpeek.h"

#include <errno.h>

#include <cstring>

namespace regpeek {
namespace {

struct Session {
  const Io& io;
  int fd;
  bool eof = false;

  // One number in the given scanf form; the rest of the line is dropped.
  template <class T>
  T ask(const char* prompt, const char* form) {
    if (prompt) fputs(prompt, io.out);
    fflush(io.out);
    T v{};
    // Input that is not a number, such as xyz, leaves v at 0, which at the menu prompt means exit.
    // Leading blank lines are skipped by the conversion itself.
    if (fscanf(io.in, form, &v) == EOF) eof = true;
    char rest[101];
    // Takes the newline too, so the next prompt starts on a fresh line. A last line without a
    // newline also sets eof, although its number is still returned.
    if (!fgets(rest, sizeof(rest), io.in)) eof = true;
    return v;
  }
  // Eight hex digits are exactly 32 bits; a typed 0x prefix counts toward the eight characters.
  unsigned hex8(const char* prompt) { return ask<unsigned>(prompt, "%8x"); }
  unsigned hex2(const char* prompt) { return ask<unsigned>(prompt, "%2x"); }
  unsigned hex(const char* prompt) { return ask<unsigned>(prompt, "%x"); }
  int dec(const char* prompt) { return ask<int>(prompt, "%d"); }
  int dec8(const char* prompt) { return ask<int>(prompt, "%8d"); }

  // One driver request, repeated on EINTR; a failure is reported and gives false.
  bool call(unsigned long request, void* rec) {
    int r;
    do {
      r = io.ioctl(fd, request, rec);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Saved first because the output call may change errno.
      int e = errno;
      fprintf(io.err, "error %d, %s\n", e, strerror(e));
      return false;
    }
    return true;
  }

  // Sends *val in the record and copies the record's value back on success, so one helper serves
  // reads and writes. On failure *val keeps what the caller put there.
  bool reg(unsigned long request, uint32_t addr, uint32_t* val) {
    RegRecord rec{addr, 0, *val};
    if (!call(request, &rec)) return false;
    *val = rec.val;
    return true;
  }

  // Formats with a single %d ignore b, which C permits for surplus arguments. Only integers are
  // inserted, so typed text does not become part of a command.
  void shell(const char* form, int a, int b = 0) {
    char cmd[128];
    snprintf(cmd, sizeof(cmd), form, a, b);
    io.shell(cmd);
  }

  void begin() { fputs("\n --- beign ---\n", io.out); }
  void end() { fputs(" --- end ---\n", io.out); }

  void read_normal() {
    uint32_t a = hex8("reg address in hex : "), v = 0;
    if (reg(kRegRead, a, &v)) fprintf(io.out, "reg 0x%.8x = 0x%.8x\n", a, v);
  }
  void batch_normal() {
    // Clearing the low two bits rounds down to a word boundary: 0x1002 becomes 0x1000.
    uint32_t start = hex8("reg start address in hex : ") & ~3u;
    uint32_t stop = hex8("reg stop address in hex : ");
    begin();
    // The 64-bit counter lets a stop of 0xFFFFFFFF end the loop; a 32-bit one would wrap from
    // 0xFFFFFFFC to 0. A stop below start reads nothing.
    for (uint64_t a = start; a <= stop; a += 4) {
      uint32_t v = 0;
      if (!reg(kRegRead, static_cast<uint32_t>(a), &v)) break;
      fprintf(io.out, "0x%.8x = 0x%.8x\n", static_cast<uint32_t>(a), v);
    }
    end();
  }
  void write_normal() {
    uint32_t a = hex8("reg address in hex : ");
    uint32_t v = hex8("Please input reg value in hex : ");
    if (!reg(kRegWrite, a, &v)) return;
    // Cleared so that the line below shows what the driver read back, not the value just typed.
    v = 0;
    if (reg(kRegRead, a, &v)) fprintf(io.out, "reg 0x%.8x = 0x%.8x\n", a, v);
  }
  void change_bit(bool set) {
    uint32_t a = hex8("reg address in hex : ");
    int bit = dec(set ? "Please input bit to set:" : "Please input bit to clear:");
    uint32_t v = 0;
    if (!reg(kRegRead, a, &v)) return;
    fprintf(io.out, "before: reg 0x%.8x = 0x%.8x\n", a, v);
    // Going through unsigned keeps the result in 0 to 255 for negative input too: -1 becomes 255,
    // and 257 becomes 1.
    unsigned b = static_cast<unsigned>(bit) % 256;
    // Shifting a 32-bit value by 32 or more is undefined, so bits 32 to 255 get an empty mask and
    // the register is written back unchanged.
    uint32_t mask = b < 32 ? (1u << b) : 0;
    v = set ? (v | mask) : (v & ~mask);
    if (!reg(kRegWrite, a, &v)) return;
    v = 0;
    if (reg(kRegRead, a, &v)) fprintf(io.out, "after: reg 0x%.8x = 0x%.8x\n", a, v);
  }
  void read_small(unsigned long request, const char* name) {
    uint32_t a = hex2("reg address in hex : "), v = 0;
    if (reg(request, a, &v)) fprintf(io.out, "%s reg 0x%.2x = 0x%.2x\n", name, a, v);
  }
  void write_small(unsigned long wr, unsigned long rd, const char* name) {
    uint32_t a = hex2("reg address in hex : ");
    uint32_t v = hex2("Please input reg value in hex : ");
    if (!reg(wr, a, &v)) return;
    v = 0;
    if (reg(rd, a, &v)) fprintf(io.out, "%s reg 0x%.2x = 0x%.2x\n", name, a, v);
  }
  void batch_small(unsigned long request) {
    uint32_t start = hex2("reg start address in hex : ");
    uint32_t stop = hex2("reg stop address in hex : ");
    begin();
    for (uint32_t a = start; a <= stop; ++a) {
      uint32_t v = 0;
      if (!reg(request, a, &v)) break;
      fprintf(io.out, "0x%.2x = 0x%.2x\n", a, v);
    }
    end();
  }

  void i2c_line(const I2cRecord& r) {
    fprintf(io.out, "I2C_%d: device(0x%.4x) reg 0x%.8x = 0x%.8x \n", static_cast<int>(r.adapter_nr),
            r.device_addr, r.addr, r.val);
  }
  bool i2c_read(I2cRecord* r, bool trace) {
    // Clears the value left by the previous address of a batch, so the trace shows the request
    // with val 0.
    r->val = 0;
    if (trace)
      fprintf(io.out,
              "i2c.adapter_nr=%d, i2c.device_addr=0x%x, i2c.addr=0x%x, i2c.val=0x%x, i2c.flag=0x%x. \n",
              static_cast<int>(r->adapter_nr), r->device_addr, r->addr, r->val, r->flag);
    if (!call(kI2cRead, r)) return false;
    i2c_line(*r);
    return true;
  }
  // The order of the questions is part of the interface for scripted input. last is written only
  // when range is true, so the caller sets it beforehand.
  I2cRecord i2c_head(bool range, uint32_t* last) {
    I2cRecord r{};
    r.adapter_nr = static_cast<uint32_t>(dec("i2c index (0, 1, 2 ...) : "));
    r.device_addr = hex("slave device address in hex: ");
    int aw = dec("device register address width in bit (8, 16, 24, 32) : ");
    if (range) {
      r.addr = hex("device register address start in hex: ");
      *last = hex("device register address end in hex: ");
    } else {
      r.addr = hex("device register address in hex: ");
    }
    int vw = dec("device register value width in bit (8, 16, 24, 32) : ");
    r.flag = i2c_flags(aw, vw);
    return r;
  }
  void i2c(int choice) {
    uint32_t last = 0;
    I2cRecord r = i2c_head(choice == 14, &last);
    if (choice == 12) {
      i2c_read(&r, true);
    } else if (choice == 13) {
      r.val = hex("device register value in hex: ");
      if (!call(kI2cWrite, &r)) return;
      r.val = 0;
      if (call(kI2cRead, &r)) i2c_line(r);
    } else {
      begin();
      // Addresses advance by 1 whatever value width was typed; the counter is 64-bit so that a
      // last address of 0xFFFFFFFF ends the loop.
      for (uint64_t a = r.addr; a <= last; ++a) {
        r.addr = static_cast<uint32_t>(a);
        if (!i2c_read(&r, true)) break;
      }
      end();
    }
  }

  void note() {
    fputs("NOTE:Please take the spec as reference, the value below just follow the common rules\n",
          io.out);
  }
  bool pin_report(int id) {
    GpioRecord g{};
    g.id = static_cast<uint32_t>(id);
    if (!call(kGpioStatus, &g)) return false;
    fputs("0 = MUX, 2 = GPIO, 1,3 = Reserve\n", io.out);
    fprintf(io.out, "num %d,MUX value = %d\n", id, static_cast<int>(g.mux));
    fprintf(io.out, "pull_down: %s\n", g.pull_down ? "enable" : "disable");
    fprintf(io.out, "pull_up: %s\n", g.pull_up ? "enable" : "disable");
    // The shell commands write straight to the process's output, so buffered text must go out
    // first to keep the report in order.
    fflush(io.out);
    // Exporting creates the gpio directory the next two commands read; unexporting at the end
    // removes it.
    shell("echo %d > /sys/class/gpio/export", id);
    shell("cat /sys/class/gpio/gpio%d/direction", id);
    shell("cat /sys/class/gpio/gpio%d/value", id);
    shell("echo %d > /sys/class/gpio/unexport", id);
    return true;
  }
  void gpio_status() {
    note();
    int id = dec8("Input ID in dec: ");
    if (!pin_report(id)) fputs("error\n: ", io.err);
  }
  void gpio_batch() {
    note();
    int id = dec8("Input ID in dec: ");
    int cnt = dec8("Input cnt in dec : ");
    // id + cnt is one past the last pin: 250 and 6 give 256 and pass, 250 and 7 give 257 and are
    // refused. dec8 takes at most eight characters, so the sum fits in an int.
    if (id < 0 || cnt < 0 || id > 255 || id + cnt > 256) {
      fputs("Please input the valid ID and cnt value!\n", io.out);
      return;
    }
    begin();
    for (int i = id; i < id + cnt; ++i)
      if (!pin_report(i)) break;
    end();
  }
  void gpio_write() {
    note();
    int id = dec8("Input ID in dec: ");
    if (id < 0 || id >= 256) {
      fputs("Please input the valid ID value!\n", io.out);
      return;
    }
    fputs("Input muxpin configure: \n", io.out);
    int mux = dec8("0 = MUX, 2 = GPIO, 1,3 = Reserve, try 7 to skip\n");
    fputs("Input pull configure: \n", io.out);
    int pull = dec8("0 = Both Disable, 1 = DOWN Enable,  2 = UP enable, try 7 to skip\n");
    GpioRecord g{};
    g.id = static_cast<uint32_t>(id);
    g.mux = static_cast<uint32_t>(mux);
    g.pull = static_cast<uint32_t>(pull);
    // mux and pull go to the driver as typed, 7 included. A failure returns before the export, so
    // there is nothing to unexport.
    if (!call(kGpioConfig, &g)) return;
    shell("echo %d > /sys/class/gpio/export", id);
    fputs("Input I/O configure: \n", io.out);
    int dir = dec8("Normally:0 = in ,1 = out, try 7 to skip\n");
    if (dir == 0) shell("echo in > /sys/class/gpio/gpio%d/direction", id);
    if (dir == 1) shell("echo out > /sys/class/gpio/gpio%d/direction", id);
    fputs("Input level configure: \n", io.out);
    int level = dec8("0 = low level ,1 = high level, try 7 to skip\n");
    if (level != 7) shell("echo %d > /sys/class/gpio/gpio%d/value", level, id);
    shell("echo %d > /sys/class/gpio/unexport", id);
  }

  void menu() {
    static const char* const kLines[] = {
        "*** Kestrova Register editor tools ***", "0: Exit", "1: Read Normal Register",
        "2: Read Normal Register in batch", "3: Write Normal Register",
        "4: Normal Register set bit", "5: Normal Register clear bit", "6: Read PMIC Register",
        "7: Write PMIC Register", "8: Read PMIC Register in batch", "9: Read CODEC Register",
        "10: Write CODEC Register", "11: Read CODEC Register in batch", "12: Read I2C",
        "13: Write I2C", "14: Read I2C in batch", "15: Read GPIO Status",
        "16: Read GPIO Status batch", "17: Write GPIO Status"};
    for (const char* l : kLines) fprintf(io.out, "%s\n", l);
  }

  void run() {
    for (;;) {
      menu();
      int choice = dec("Please select test case: ");
      // eof is tested before the choice is used, so a choice cut off without its newline does not
      // run.
      if (eof || choice == 0) return;
      switch (choice) {
        case 1: read_normal(); break;
        case 2: batch_normal(); break;
        case 3: write_normal(); break;
        case 4: change_bit(true); break;
        case 5: change_bit(false); break;
        case 6: read_small(kPmicRead, "PMIC"); break;
        case 7: write_small(kPmicWrite, kPmicRead, "PMIC"); break;
        case 8: batch_small(kPmicRead); break;
        case 9: read_small(kCodecRead, "CODEC"); break;
        case 10: write_small(kCodecWrite, kCodecRead, "CODEC"); break;
        case 11: batch_small(kCodecRead); break;
        case 12: case 13: case 14: i2c(choice); break;
        case 15: gpio_status(); break;
        case 16: gpio_batch(); break;
        case 17: gpio_write(); break;
        default: fputs("Invalid input !\n", io.out); break;
      }
      fflush(io.out);
      if (eof) return;
    }
  }
};

}  // namespace

// Only 16 selects the second code in each half; 8, 24, 32 and any other width share the first.
// Widths 16 and 8 give 0x200 | 0x10000 = 0x10200.
uint32_t i2c_flags(int addr_width, int val_width) {
  return (addr_width == 16 ? 0x200u : 0x100u) | (val_width == 16 ? 0x20000u : 0x10000u);
}

void menu_loop(const Io& io, int fd) {
  Session s{io, fd};
  s.run();
}

}  // namespace regpeek
