// Test-only program: starts the factory UI (ui_init: framebuffer, console, input devices, key
// thread) and runs drawing commands and views from a script file, one command a line, so a
// board test can look at the screen with hw-ctl between steps. Results are logged with the
// tag "FTM" as "[SCRIPT] ..." lines. In TEXT arguments "\n" stands for a line feed.
//   init                      ui_init; logs "[SCRIPT] init %d"
//   color R G B A             gr_color
//   fill X1 Y1 X2 Y2          gr_fill       line X1 Y1 X2 Y2 W    gr_line
//   circle CX CY R            gr_circle     text X Y TEXT        gr_text
//   flip                      gr_flip       measure TEXT         logs "[SCRIPT] measure %d"
//   picture W H               gr_flip_with_image of a W x H picture in the current colour
//   pause NAME                logs "[SCRIPT] pause NAME", then waits for one key
//   keys N                    waits for N keys, logging "[SCRIPT] key %d" each
//   backkey                   ui_wait_back_key; logs "[SCRIPT] back %d"
//   print TEXT                ui_print
//   menu N AUTO MANUAL ALT CHOSEN   an item view of N items "item K" (id K) titled "Menu";
//                             logs "[SCRIPT] menu id=%d exited=%d"
//   textview TEXT             a text view of TEXT until KEY_BACK
//   paintview                 a paint view titled before its run; the first key sets the
//                             title again; KEY_BACK ends it
//   devices                   logs "[SCRIPT] devices %zu touch %d"
//   state CODE                ui_key_pressed; logs "[SCRIPT] state CODE %d"
//   touches N                 waits (10 s at most) for N events in the touch ring, then logs
//                             "[SCRIPT] touches %zu" with their number
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ftm_log.h"
#include "views.h"

namespace {

#define SLOG(...) FTM_LOG("[SCRIPT] " __VA_ARGS__)

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The rest of the line after the first n words.
std::string rest(const std::string& line, int n) {
  size_t p = 0;
  for (int i = 0; i < n; ++i) {
    p = line.find(' ', p);
    if (p == std::string::npos) return "";
    ++p;
  }
  return unescape(line.substr(p));
}

unsigned char g_r = 255, g_g = 255, g_b = 255, g_a = 255;

int on_text_key(int key, void* arg) {
  if (key == kKeyBack) static_cast<TextView*>(arg)->exit();
  return 0;
}

struct PaintCtx {
  PaintView* pv;
  int keys = 0;
};
const text_t kPaintTitle = {"Paint", kColorYellow};
const text_t kPaintLeft = {"OK", kColorGreen};

int on_paint_key(int key, void* arg) {
  auto* c = static_cast<PaintCtx*>(arg);
  if (++c->keys == 1) c->pv->set_title(&kPaintTitle);
  if (key == kKeyBack) c->pv->exit();
  return 0;
}

void run_line(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  if (cmd == "init") {
    SLOG("init %d\n", ui_init());
  } else if (cmd == "color" && (in >> a >> b >> c >> d)) {
    g_r = static_cast<unsigned char>(a);
    g_g = static_cast<unsigned char>(b);
    g_b = static_cast<unsigned char>(c);
    g_a = static_cast<unsigned char>(d);
    ui_color(a, b, c, d);
  } else if (cmd == "fill" && (in >> a >> b >> c >> d)) {
    ui_fill(a, b, c, d);
  } else if (cmd == "line" && (in >> a >> b >> c >> d >> e)) {
    ui_draw_line(a, b, c, d, e);
  } else if (cmd == "circle" && (in >> a >> b >> c)) {
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    gr_circle(a, b, c);
  } else if (cmd == "text" && (in >> a >> b)) {
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    gr_text(a, b, rest(line, 3).c_str());
  } else if (cmd == "measure") {
    SLOG("measure %d\n", gr_measure(rest(line, 1).c_str()));
  } else if (cmd == "flip") {
    ui_flip();
  } else if (cmd == "picture" && (in >> a >> b) && a > 0 && b > 0 && a <= 4096 && b <= 4096) {
    uint32_t word = (255u << 24) | (static_cast<uint32_t>(g_r) << 16) |
                    (static_cast<uint32_t>(g_g) << 8) | g_b;
    std::vector<uint32_t> pixels(static_cast<size_t>(a) * b, word);
    GRSurface pic{32, a, b, a, reinterpret_cast<uint8_t*>(pixels.data()), GR_FORMAT_BGRA8888};
    std::lock_guard<std::recursive_mutex> lock(ui_lock());
    gr_flip_with_image(&pic);
  } else if (cmd == "pause") {
    SLOG("pause %s\n", rest(line, 1).c_str());
    SLOG("key %d\n", ui_wait_key());
  } else if (cmd == "keys" && (in >> a)) {
    for (int i = 0; i < a; ++i) SLOG("key %d\n", ui_wait_key());
  } else if (cmd == "backkey") {
    SLOG("back %d\n", ui_wait_back_key());
  } else if (cmd == "print") {
    ui_print("%s", rest(line, 1).c_str());
  } else if (cmd == "menu" && (in >> a >> b >> c >> d >> e) && a >= 0 && a <= 200) {
    static std::vector<std::string> names;
    static std::vector<item_t> items;
    names.clear();
    items.clear();
    for (int i = 0; i < a; ++i) names.push_back("item " + std::to_string(i));
    for (int i = 0; i < a; ++i) items.push_back({i, names[i].c_str(), 0});
    items.push_back({-1, nullptr, 0});
    static const text_t title = {"Menu", kColorYellow};
    g_auto_test = b;
    g_manual_keys = c;
    g_alt_key_mapping = d;
    static ItemView view;  // keeps its selection between runs, as the items' views do
    view.set_title(&title);
    view.set_items(items.data(), view.selected());
    bool exited = false;
    int id = e ? view.chosen_run(&exited) : view.run(&exited);
    SLOG("menu id=%d exited=%d\n", id, exited ? 1 : 0);
  } else if (cmd == "textview") {
    static std::string body;
    body = rest(line, 1);
    static const text_t title = {"Text", kColorYellow};
    static text_t text;
    text = {body.c_str(), kColorWhite};
    TextView tv;
    tv.init(on_text_key, &tv);
    tv.set_title(&title);
    tv.set_text(&text);
    tv.run();
    SLOG("textview done\n");
  } else if (cmd == "paintview") {
    PaintView pv;
    PaintCtx ctx{&pv};
    pv.init(on_paint_key, &ctx);
    pv.set_title(&kPaintTitle);
    pv.set_buttons(&kPaintLeft, nullptr, nullptr);
    pv.run();
    SLOG("paintview done\n");
  } else if (cmd == "state" && (in >> a)) {
    SLOG("state %d %d\n", a, ui_key_pressed(a));
  } else if (cmd == "devices") {
    SLOG("devices %zu touch %d\n", ev_device_count(), ev_touch_device());
  } else if (cmd == "touches" && (in >> a)) {
    for (int i = 0; i < 1000 && touch_ring().size() < static_cast<size_t>(a); ++i) usleep(10000);
    SLOG("touches %zu\n", touch_ring().size());
  } else if (!cmd.empty() && cmd[0] != '#') {
    SLOG("bad line: %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: factory_ui_script SCRIPT\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the start-up lines reach the output file at once
  std::ifstream in(argv[1]);
  if (!in) {
    fprintf(stderr, "factory_ui_script: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) run_line(line);
  SLOG("end\n");
  return 0;
}
