// The kept extra fields of a record (ExtraFields, one block) as a list of
// (id, data) pairs and back, for the tests of the internal model.
#pragma once

#include "zip/model.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quarn::test {

using KeptFields = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

inline KeptFields FieldsOf(const ExtraFields& fields) {
  KeptFields out;
  for (const ExtraField f : fields)
    out.emplace_back(f.id, std::vector<uint8_t>(f.data, f.data + f.size));
  return out;
}

inline ExtraFields MakeFields(const KeptFields& fields) {
  ExtraFields out;
  for (const auto& [id, data] : fields) out.Add(id, data);
  return out;
}

}  // namespace quarn::test
