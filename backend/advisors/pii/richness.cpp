/*
 * Profiles each source document of a case with one model call, then adds the profiles up into a
 * rating for the whole dataset. run_richness reads the chunks, groups them by source and collects
 * the profiles as the calls finish; aggregate then sums, averages and ranks them and words the
 * summary. The numbers in a profile come from the model, so a missing key gets a default, while a
 * value that cannot be added or converted raises NumberError and ends the whole analysis.
 */
#include <algorithm>

#include "backend/advisors/pii/analyses.h"
#include "backend/advisors/pii/corpus.h"
#include "backend/advisors/pii/fan_out.h"
#include "backend/advisors/pii/numbers.h"
#include "backend/advisors/pii/per_document.h"
#include "backend/advisors/pii/prompts.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {
namespace {

Json zero_severity() {
  return {{"high", 0}, {"medium", 0}, {"low", 0}};
}

// Stands in for a document whose call failed or whose reply was unreadable. It still counts as a
// document, so it lowers the averages: one profile with 10 incidents and one fallback give an
// average of 5.0.
Json profile_fallback(const std::string& source) {
  Json fallback = Json::object();
  fallback["source"] = source;
  fallback["total_pii_incidents"] = 0;
  fallback["pii_type_counts"] = Json::object();
  fallback["severity_breakdown"] = zero_severity();
  fallback["unique_individuals_affected"] = 0;
  fallback["pii_density_score"] = 0.0;
  fallback["contains_pii"] = false;
  return fallback;
}

const DocumentStep PROFILE_STEP{
    "Richness profiling",
    richness_prompt,
    profile_fallback,
    [](const std::string& source, const std::string& e) {
      return "LLM call failed for richness on '" + source + "': " + e + ". Defaulting.";
    },
};

// The profile's value under `key`, or `absent` when it has none.
const Json& value_or(const Json& profile, const char* key, const Json& absent) {
  // Returns a reference, so `absent` must outlive the result; aggregate keeps its defaults static
  // for that reason. A key that is present with null yields the null, not the default.
  const auto it = profile.find(key);
  return it == profile.end() ? absent : *it;
}

// A number, or true/false as 1/0, as a double (for comparisons only).
double numeric(const Json& value) {
  // get<double>() throws on a JSON boolean, hence the separate branch.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

// A mapping the aggregation reads keys from; anything else cannot be read.
const Json& as_mapping(const Json& value) {
  if (!value.is_object()) {
    throw NumberError("'" + type_name(value) + "' object has no attribute 'get'");
  }
  return value;
}

// Each bound belongs to the higher rating. The average arrives already rounded to two decimals, so
// 4.496 comes in as 4.5 and rates "High", while 0.004 comes in as 0.0 and rates "None".
std::string rating_for(double avg_density) {
  if (avg_density >= 7.0) return "Critical";
  if (avg_density >= 4.5) return "High";
  if (avg_density >= 2.0) return "Medium";
  if (avg_density > 0) return "Low";
  return "None";
}

// Both the empty case and the aggregated one build their reply here, so they carry the same keys.
// Json keeps insertion order, so the order of these assignments is the order in the reply.
Json richness_reply(const std::string& case_id, std::size_t num_docs, std::int64_t docs_with_pii,
                    double coverage, const Number& total_incidents, double avg_pii,
                    double avg_density, const Number& total_individuals, Json frequency,
                    Json severity, Json top, Json profiles, const std::string& rating,
                    const std::string& summary) {
  Json reply = Json::object();
  reply["case_id"] = case_id;
  reply["total_documents"] = num_docs;
  reply["documents_with_pii"] = docs_with_pii;
  reply["pii_coverage_rate"] = coverage;
  reply["total_pii_incidents"] = total_incidents.to_json();
  reply["average_pii_per_document"] = avg_pii;
  reply["average_density_score"] = avg_density;
  reply["total_unique_individuals_affected"] = total_individuals.to_json();
  reply["pii_type_frequency"] = std::move(frequency);
  reply["severity_totals"] = std::move(severity);
  reply["top_pii_documents"] = std::move(top);
  reply["per_document_profiles"] = std::move(profiles);
  reply["overall_richness_rating"] = rating;
  reply["summary"] = summary;
  return reply;
}

// Needs at least one profile, because the averages divide by their number; run_richness answers an
// empty case before it gets here. Every profile must also hold "source", which analyse_document
// sets.
Json aggregate(const std::string& case_id, Json profiles) {
  static const Json ZERO = 0;
  static const Json ZERO_FRACTION = 0.0;
  static const Json FALSE = false;
  static const Json EMPTY_OBJECT = Json::object();

  Number total_incidents = Number::integer(0);
  Number total_individuals = Number::integer(0);
  double total_density = 0.0;
  std::int64_t severity[3] = {0, 0, 0};
  static const char* SEVERITY_KEYS[3] = {"high", "medium", "low"};
  std::vector<std::pair<std::string, std::int64_t>> frequency;  // first-met order
  std::int64_t docs_with_pii = 0;

  for (const auto& profile : profiles) {
    const Json& incidents = value_or(profile, "total_pii_incidents", ZERO);
    // Added as it comes: 3 and 2.5 make 5.5, and the total stays an integer only while every part
    // is one. A text such as "3" raises here, whereas the severity and type counts below go
    // through to_integer, which accepts it.
    total_incidents = total_incidents.plus(incidents);
    total_individuals =
        total_individuals.plus(value_or(profile, "unique_individuals_affected", ZERO));
    total_density += to_fraction(value_or(profile, "pii_density_score", ZERO_FRACTION));
    // `incidents` has been added above, so it is a number or true/false here.
    if (truthy(value_or(profile, "contains_pii", FALSE)) || numeric(incidents) > 0) {
      // Either sign is enough: a profile with contains_pii false but 2 incidents counts as a
      // document with PII.
      ++docs_with_pii;
    }
    const Json& breakdown = as_mapping(value_or(profile, "severity_breakdown", EMPTY_OBJECT));
    // Fractions are cut before they are added, so 2.7 from each of two profiles gives 4, not 5.
    for (int s = 0; s < 3; ++s)
      severity[s] += to_integer(value_or(breakdown, SEVERITY_KEYS[s], ZERO));
    const Json& type_counts = as_mapping(value_or(profile, "pii_type_counts", EMPTY_OBJECT));
    for (const auto& [label, count] : type_counts.items()) {
      const std::int64_t n = to_integer(count);
      // A linear search over a vector keeps the labels in the order they were first met, which
      // settles ties in the sort below.
      auto it = std::find_if(frequency.begin(), frequency.end(),
                             [&](const auto& entry) { return entry.first == label; });
      if (it == frequency.end()) {
        frequency.emplace_back(label, n);
      } else {
        it->second += n;
      }
    }
  }

  const std::size_t num_docs = profiles.size();
  const double n = static_cast<double>(num_docs);
  const double avg_pii = round_half_even(total_incidents.as_double() / n, 2);
  const double avg_density = round_half_even(total_density / n, 2);
  // Rounded to one decimal of a percent: 2 of 3 documents give 66.7. The cast keeps the division
  // from being done in integers.
  const double coverage = round_half_even(static_cast<double>(docs_with_pii) / n * 100, 1);

  // Highest total first, ties in first-met order. Profiles with email 3, phone 1 and then phone 2,
  // name 5 give name 5, email 3, phone 3.
  std::stable_sort(frequency.begin(), frequency.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json frequency_json = Json::object();
  // The sort survives only because Json keeps insertion order; an object type that sorts its keys
  // would undo it.
  for (const auto& [label, total] : frequency) frequency_json[label] = total;

  // Ranks pointers so that `profiles` keeps its own order and nothing is copied. They point into
  // `profiles`, which must stay unchanged until `top` is built; it is moved away only in the final
  // call.
  std::vector<const Json*> ranked;
  for (const auto& profile : profiles) ranked.push_back(&profile);
  // numeric() can read each count here because the first loop has already added it, which rules
  // out texts, null, arrays and objects.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Json* a, const Json* b) {
    return numeric(value_or(*a, "total_pii_incidents", ZERO)) >
           numeric(value_or(*b, "total_pii_incidents", ZERO));
  });
  Json top = Json::array();
  for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
    const Json& profile = *ranked[i];
    Json entry = Json::object();
    entry["source"] = profile.at("source");
    entry["total_pii_incidents"] = value_or(profile, "total_pii_incidents", ZERO);
    entry["pii_density_score"] = value_or(profile, "pii_density_score", ZERO_FRACTION);
    Json labels = Json::array();
    // The first loop has checked that this value is an object. Labels are listed whatever their
    // count, so one with a count of 0 appears too.
    for (const auto& [label, count] : value_or(profile, "pii_type_counts", EMPTY_OBJECT).items()) {
      labels.push_back(label);
    }
    entry["pii_types_found"] = std::move(labels);
    top.push_back(std::move(entry));
  }

  const std::string rating = rating_for(avg_density);
  const std::string summary =
      "Dataset richness: " + rating + ". " + std::to_string(docs_with_pii) + "/" +
      std::to_string(num_docs) + " document(s) contain PII (" + shortest_repr(coverage) +
      "% coverage). " + total_incidents.text() + " total incident(s) across " +
      total_individuals.text() +
      " estimated individual(s). Average density score: " + shortest_repr(avg_density) + "/10.";
  Json severity_json = {{"high", severity[0]}, {"medium", severity[1]}, {"low", severity[2]}};
  return richness_reply(case_id, num_docs, docs_with_pii, coverage, total_incidents, avg_pii,
                        avg_density, total_individuals, std::move(frequency_json),
                        std::move(severity_json), std::move(top), std::move(profiles), rating,
                        summary);
}

Json run_richness(const core::Services& services, const cases::CaseReader& collection,
                  const std::string& case_id, const Progress& post_progress) {
  const std::size_t doc_count = collection.count();
  // Answered before any chunk is read or any model call is made.
  if (doc_count == 0) {
    return richness_reply(case_id, 0, 0, 0.0, Number::integer(0), 0.0, 0.0, Number::integer(0),
                          Json::object(), zero_severity(), Json::array(), Json::array(), "None",
                          "No documents found in this case.");
  }
  logging::app().info("PII richness: retrieving {} chunks from case {}", doc_count, case_id);
  post_progress("Retrieving " + std::to_string(doc_count) + " chunks" + ELLIPSIS);

  Json profiles = Json::array();
  {
    const Corpus corpus = _get_all_documents(collection);
    // The collection reported chunks but no texts came back, so this is an error, not a case
    // without PII.
    if (corpus.chunk_texts.empty()) {
      throw core::CaseUnreadable();
    }
    const std::vector<DocumentGroup> groups = _group_by_source(corpus);
    logging::app().info("Grouped {} chunks into {} source document(s)", doc_count, groups.size());

    const auto llm = services.chat_models.get_llm(0);
    std::string of_total = "/";
    of_total.append(std::to_string(groups.size())).append(" documents").append(ELLIPSIS);
    // The calls use `corpus`, `groups` and `llm` by reference, so all three must outlive the last
    // call.
    run_in_completion_order<Json>(
        services.stopping, groups.size(),
        [&](std::size_t k) { return analyse_document(*llm, corpus, groups[k], PROFILE_STEP); },
        [&](std::size_t, Json profile) {
          // Profiles are stored in the order the calls finish, not in group order, so the order of
          // equal entries in the rankings can differ between runs. The size is read after the push
          // and so includes this profile. Nothing locks here, so these callbacks must not overlap.
          profiles.push_back(std::move(profile));
          post_progress("Profiled " + std::to_string(profiles.size()) + of_total);
        });
  }  // the corpus is not needed for the aggregation
  return aggregate(case_id, std::move(profiles));
}

}  // namespace

Json pii_dataset_richness(const core::Services& services, const std::string& case_id,
                          const Progress& progress) {
  const auto collection = _get_collection(services.cases, case_id);
  // Calling an empty std::function throws, so an absent progress callback is replaced by one that
  // does nothing.
  const Progress post = progress ? progress : [](const std::string&) {};
  return run_richness(services, collection, case_id, post);
}

}  // namespace verquill::advisors::pii
