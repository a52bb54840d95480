// alsa-lib external control plug-in of the simulated card: the card's controls, their
// values shared through the card's state file, every write journalled.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cstring>
#include <vector>

#include "card_model.h"

namespace {

// State of one open control handle. ext sits inside it and its private_data points back at the
// whole object, so a Card must keep its heap address while alsa-lib holds the handle.
struct Card {
  snd_ctl_ext_t ext;
  // Filled once at open. Keys are indexes into this list, so it must not be reordered or resized
  // while the handle is open; a changed "without" line shows at the next open.
  std::vector<sndsim::Control> controls;
};

Card* card_of(snd_ctl_ext_t* ext) { return static_cast<Card*>(ext->private_data); }

// SND_CTL_EXT_KEY_NOT_FOUND is the largest key value, so it fails the range test like any other
// bad key and gives nullptr.
const sndsim::Control* control_of(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key) {
  Card* c = card_of(ext);
  return key < c->controls.size() ? &c->controls[key] : nullptr;
}

// Frees ext along with the card, so nothing may use the handle's ext after this.
void cb_close(snd_ctl_ext_t* ext) { delete card_of(ext); }

int cb_elem_count(snd_ctl_ext_t* ext) { return static_cast<int>(card_of(ext)->controls.size()); }

// The position in the list is also the key, and alsa-lib numbers the listed elements as offset +
// 1.
int cb_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  Card* c = card_of(ext);
  if (offset >= c->controls.size()) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, c->controls[offset].name.c_str());
  return 0;
}

snd_ctl_ext_key_t cb_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  Card* c = card_of(ext);
  unsigned numid = snd_ctl_elem_id_get_numid(id);
  // Undoes that numbering: numid 3 is key 2. Numid 0 means the caller gave no number, and it falls
  // through to the search by name, as does a number past the end.
  if (numid > 0 && numid <= c->controls.size()) return numid - 1;
  const char* name = snd_ctl_elem_id_get_name(id);
  for (size_t i = 0; i < c->controls.size(); ++i)
    if (c->controls[i].name == name) return i;
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

// The type reported here decides which callbacks alsa-lib uses for the values: integers and
// booleans go through the integer pair, enumerations through the enumerated pair.
int cb_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                     unsigned int* count) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  *type = c->type == sndsim::CtlType::kInt    ? SND_CTL_ELEM_TYPE_INTEGER
          : c->type == sndsim::CtlType::kBool ? SND_CTL_ELEM_TYPE_BOOLEAN
                                              : SND_CTL_ELEM_TYPE_ENUMERATED;
  // Values may change from another process at any time.
  *acc = SND_CTL_EXT_ACCESS_READWRITE | SND_CTL_EXT_ACCESS_VOLATILE;
  *count = c->count;
  return 0;
}

int cb_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  *imin = c->min;
  *imax = c->max;
  *istep = 1;
  return 0;
}

int cb_get_enumerated_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  *items = static_cast<unsigned>(c->items.size());
  return 0;
}

int cb_get_enumerated_name(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int item, char* name,
                           size_t name_max_len) {
  const sndsim::Control* c = control_of(ext, key);
  // An empty buffer is refused because it has no room even for the terminator; a name that is too
  // long is cut by snprintf and still terminated.
  if (c == nullptr || item >= c->items.size() || name_max_len == 0) return -EINVAL;
  snprintf(name, name_max_len, "%s", c->items[item].c_str());
  return 0;
}

int cb_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  // Nothing is cached in the card, so a value stored by another process is seen at the next read.
  // The loop below relies on getting at least count values back.
  std::vector<long> v = sndsim::read_values(*c);
  for (unsigned i = 0; i < c->count; ++i) value[i] = v[i];
  return 0;
}

int cb_read_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  std::vector<long> v = sndsim::read_values(*c);
  for (unsigned i = 0; i < c->count; ++i) items[i] = static_cast<unsigned>(v[i]);
  return 0;
}

int cb_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  sndsim::write_values(*c, std::vector<long>(value, value + c->count));
  // A positive result tells alsa-lib that the value changed. It is returned even when the same
  // value is written again.
  return 1;
}

int cb_write_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  const sndsim::Control* c = control_of(ext, key);
  if (c == nullptr) return -EINVAL;
  std::vector<long> v;
  for (unsigned i = 0; i < c->count; ++i) {
    // Every channel is checked before anything is stored, so a bad index on the second channel
    // leaves the first one's stored value as it was.
    if (items[i] >= c->items.size()) return -EINVAL;
    v.push_back(items[i]);
  }
  sndsim::write_values(*c, v);
  return 1;
}

void cb_subscribe_events(snd_ctl_ext_t*, int) {}

// No event is ever queued. A client learns of another process's change by reading again, which
// fits the volatile flag given in cb_get_attribute.
int cb_read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t cb;
  // Callbacks not set below stay null, which alsa-lib takes as not provided.
  memset(&cb, 0, sizeof cb);
  cb.close = cb_close;
  cb.elem_count = cb_elem_count;
  cb.elem_list = cb_elem_list;
  cb.find_elem = cb_find_elem;
  cb.get_attribute = cb_get_attribute;
  cb.get_integer_info = cb_get_integer_info;
  cb.get_enumerated_info = cb_get_enumerated_info;
  cb.get_enumerated_name = cb_get_enumerated_name;
  cb.read_integer = cb_read_integer;
  cb.read_enumerated = cb_read_enumerated;
  cb.write_integer = cb_write_integer;
  cb.write_enumerated = cb_write_enumerated;
  cb.subscribe_events = cb_subscribe_events;
  cb.read_event = cb_read_event;
  return cb;
}();

}  // namespace

extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(kt_sim) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (sndsim::is_common_field(id)) continue;
    SNDERR("Unknown field %s", id);
    // An unknown field makes the open fail, so a misspelt setting is not silently dropped.
    return -EINVAL;
  }
  Card* card = new Card();
  card->controls = sndsim::card_controls();
  // Clears only the C struct; zeroing the whole Card would destroy the controls vector just
  // filled.
  memset(&card->ext, 0, sizeof card->ext);
  card->ext.version = SND_CTL_EXT_VERSION;
  card->ext.card_idx = 0;
  snprintf(card->ext.id, sizeof card->ext.id, "ktsim");
  snprintf(card->ext.driver, sizeof card->ext.driver, "kt-sim");
  snprintf(card->ext.name, sizeof card->ext.name, "Simulated codec card");
  snprintf(card->ext.longname, sizeof card->ext.longname, "Simulated codec card of the host board");
  snprintf(card->ext.mixername, sizeof card->ext.mixername, "kt5720-sim");
  card->ext.poll_fd = -1;
  card->ext.callback = &kCallbacks;
  // Must be set before the handle is created, since card_of depends on it in every callback that
  // needs the card.
  card->ext.private_data = card;
  int err = snd_ctl_ext_create(&card->ext, name, mode);
  if (err < 0) {
    // No handle exists after a failed create, so cb_close will not run and the card is freed here.
    delete card;
    return err;
  }
  *handlep = card->ext.handle;
  return 0;
}
extern "C" {
// Exports the versioned symbol by which alsa-lib recognises the plug-in when it loads the library.
SND_CTL_PLUGIN_SYMBOL(kt_sim)
}
