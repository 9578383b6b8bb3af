/*
 * Writes nullable text lists: no value becomes null and an empty list [], unless `omit` drops the
 * key for both.
 */
#include "models/record.h"

namespace larimo::models {

void PutTextList(json::Writer& w, std::string_view key, const TextList& v, bool omit) {
  if (omit && (!v || v->empty())) return;
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *v) w.String(s);
  w.EndArray();
}

}  // namespace larimo::models
