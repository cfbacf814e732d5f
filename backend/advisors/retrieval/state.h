#pragma once
// The record one question run works on, and the partial records its steps return.
#include <optional>
#include <string>
#include <vector>

#include "backend/cases/case_store.h"

namespace verquill::advisors::retrieval {

using cases::RetrievedChunk;

struct RagState {
  std::string question;                   // set by the caller, never changed
  std::vector<std::string> case_ids;      // set by the caller, in the caller's order
  std::vector<RetrievedChunk> documents;  // every chunk retrieved, case by case
  std::string answer;
  std::vector<std::string> sources;  // distinct source names, ascending by code point
};

// What a step returns: only the fields it writes. Each present field replaces the field of the
// same name in the state; absent fields leave it as it was.
struct RagUpdate {
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> case_ids;
  std::optional<std::vector<RetrievedChunk>> documents;
  std::optional<std::string> answer;
  std::optional<std::vector<std::string>> sources;
};

// Applies `update` to `state` by the replace rule above.
void merge_update(RagState& state, RagUpdate&& update);

}  // namespace verquill::advisors::retrieval
