/*
 * Makes up the documents of a law case from a seed and an index. make_document sets up a Writer
 * with its own random generator, draws a document kind, and hands the Writer to that kind's
 * function, which composes a file name, a format and the text. Words come from one Lexicon, built
 * on first use and only read afterwards, through Zipf tables that make early entries frequent and
 * late ones rare. Each draw moves the Writer's generator on, so an added or removed draw changes
 * the rest of that document but no other document.
 */
#include "legal_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <utility>

#include "split_mix.h"

namespace bench::legal {
namespace {

// ---------------------------------------------------------------------------------------------
// The lexicon. Each list runs from the most frequent word down. A trailing '+' doubles the last
// consonant before an ending (submit+ -> submitted), "x:y" gives an irregular form (a plural, or
// a past tense), and a trailing '!' means the word takes no ending (information, timely).

constexpr std::string_view FUNCTION_WORDS = R"(
the of and to in a that is for on by with as be or not this any such shall was at from it which
are has have all its an been under other were no may if will each we our their he she they his
her i you your there would upon into than so what who when also only these those must without
within after before between more about prior same thereof hereof herein hereby whether because
did do does can could should whom where while during against through including until both either
neither nor per via among above below out over up down off again further then once here why how
very just me my him them us had being having am hereunder therein thereto whereas notwithstanding
)";

// A word's place sets its frequency, so inserting a word pushes all later ones down. A word listed
// twice keeps the rank of its first place, though the second still uses up a place. Spaces
// separate entries, so "trade secret" is two words. The '!' on "damages" stops the plural rule
// from making "damageses".
constexpr std::string_view NOUNS = R"(
agreement party court plaintiff defendant counsel contract company date section notice payment
claim damages! breach time information! document evidence! witness exhibit deposition motion
order case matter period law right obligation meeting email letter report record statement
question answer response request discovery! production testimony! trial judge jury attorney
client settlement dispute action complaint amendment schedule invoice price amount fee cost
expense interest account bank loan transfer+ property asset share stock seller buyer purchaser
lender borrower employee employer officer director board member manager president customer
vendor supplier contractor subcontractor service product delivery shipment goods! material
equipment! facility premises! lease tenant landlord rent deposit term termination renewal
extension default event cure remedy indemnity indemnification liability insurance policy
coverage premium loss injury harm risk warranty representation covenant condition provision
clause paragraph article appendix addendum recital definition purpose scope consent approval
waiver release assignment successor affiliate subsidiary parent entity corporation partnership
venture trust estate beneficiary executor custodian title deed mortgage lien security
collateral guarantee guarantor escrow closing transaction merger acquisition sale purchase offer
acceptance consideration performance failure delay notification deadline calendar day week
month year quarter fiscal! budget forecast revenue profit margin tax audit auditor ledger
statement spreadsheet memorandum memo summary draft version copy original signature page
attachment file folder database server system software license licensee licensor patent
trademark copyright royalty invention technology data! privacy! confidentiality!
disclosure recipient discloser trade secret employee agent representative broker consultant
expert opinion analysis investigation inquiry review examination hearing conference call
telephone message voicemail text note minutes! resolution vote shareholder stockholder
dividend capital! equity! debt creditor debtor bankruptcy trustee receiver estimate quote
proposal bid tender specification requirement standard quality defect repair replacement
inspection test result finding conclusion recommendation decision ruling judgment verdict
appeal petition brief pleading affidavit declaration subpoena summons warrant jurisdiction
venue forum arbitration arbitrator mediation mediator award tribunal panel rule regulation
statute code act provision compliance violation penalty fine sanction injunction relief
restitution compensation salary wage bonus commission benefit pension severance! leave
absence vacation holiday office headquarters branch division department unit team project
program plan phase milestone deliverable task objective goal strategy market competitor
industry region territory country state city county district address location site warehouse
factory plant store shop inventory stock order purchase freight carrier truck vessel container
pallet cargo! port customs! tariff duty import export shipper consignee bill lading! receipt
check wire currency dollar cent euro rate index benchmark spread term sheet letter intent
negotiation discussion conversation correspondence! communication instruction direction
guidance! advice! approval authorization permission signatory notary stamp seal exhibit
chart graph table figure photograph image video recording transcript reporter stenographer
videographer interpreter translation language counterpart original duplicate backup archive
retention! hold custodian collection review privilege log redaction objection exception
stipulation protective confidentiality designation party nonparty subpoena interrogatory
admission request sanction hearing docket filing clerk chambers magistrate referee special
master expert report rebuttal supplement errata correction omission misstatement fraud
misrepresentation negligence! causation! intent! knowledge! belief! recklessness! malice!
good faith! diligence! care! duty standard fiduciary loyalty! conflict interest opportunity
competition! solicitation nonsolicitation noncompete restriction restraint covenant boundary
easement survey zoning permit variance inspection certificate occupancy! construction!
contractor architect engineer plan drawing design change order punch list completion
substantial acceptance warranty callback delay claim overrun contingency allowance retainage!
lien waiver release bond surety principal obligee premium claimant
)";

// The form after ':' replaces the past tense only: "send:sent" still gives "sending" and "sends"
// by rule. A hyphen does not split an entry, so "cross-examine" is one word and takes its endings
// at the end.
constexpr std::string_view VERBS = R"(
provide agree pay:paid deliver terminate include state request receive review send:sent
notify confirm represent warrant require perform sign execute make:made submit+ refer+ discuss
meet:met hold:held indicate testify object respond claim allege deny admit+ produce disclose
identify describe explain recall remember understand:understood know:knew believe consider
decide determine establish demonstrate show:showed prove support oppose file serve move grant
issue enter+ order rule dismiss appeal reverse affirm remand award assess calculate compute
invoice bill charge owe refund reimburse compensate indemnify defend insure cover assume
transfer+ assign convey sell:sold purchase acquire merge close finance lend:lent borrow secure
guarantee release waive amend modify supplement extend renew cancel rescind breach cure remedy
mitigate prevent cause result occur+ happen arise:arose relate concern affect impact involve
contain reflect record document report prepare draft revise approve authorize reject accept
negotiate propose offer accept counter communicate call write:wrote email forward reply copy
attach enclose schedule attend participate present ask answer inform advise recommend suggest
instruct direct manage supervise oversee employ hire fire resign retire promote transfer+
relocate ship+ store stock load unload inspect test repair replace return reject retain keep:kept
destroy delete preserve collect search find:found locate produce redact withhold log designate
stipulate certify verify swear:sworn depose examine question cross-examine mark identify read:read
exhibit display compare match differ vary increase decrease reduce exceed limit restrict prohibit
permit+ allow enable ensure comply violate infringe misappropriate disclose use:used access
process store transmit encrypt back license develop design build:built install maintain operate
support upgrade migrate deploy monitor track measure estimate forecast budget plan+ begin:began
start commence complete finish continue suspend resume delay postpone expedite accelerate
)";

// The only ending made here is the adverb. Words such as "monthly" carry '!' because the rule for
// a final y would turn them into "monthlily".
constexpr std::string_view ADJECTIVES = R"(
reasonable material written prior confidential applicable such certain additional necessary
available total final current future previous subsequent initial original entire full partial
specific general particular relevant responsive privileged proprietary exclusive nonexclusive
effective valid enforceable binding void voidable invalid illegal unlawful lawful legal
commercial financial economic operational technical contractual statutory regulatory federal
local foreign domestic international corporate individual personal professional independent
mutual joint several sole primary secondary principal annual monthly! quarterly! weekly! daily!
timely! late early prompt immediate reasonable commercially! diligent careful negligent willful
intentional knowing fraudulent false misleading accurate complete true correct incorrect
inaccurate consistent inconsistent clear ambiguous express implied oral formal informal
internal external public private open closed pending outstanding overdue due payable
receivable net gross aggregate maximum minimum average estimated actual projected adverse
favorable significant substantial minor major serious severe critical important key central
direct indirect consequential incidental special punitive exemplary compensatory liquidated
unliquidated actual potential possible likely unlikely probable doubtful uncertain definite
reasonable unreasonable fair unfair equitable proportionate customary standard usual unusual
normal regular irregular ordinary extraordinary new old existing former latter remaining
further other different similar identical separate distinct related unrelated affiliated
responsible liable accountable eligible entitled obligated authorized unauthorized approved
rejected disputed undisputed contested uncontested signed unsigned executed dated attached
enclosed referenced described identified designated marked produced redacted withheld
)";

// Words rarer than the rest, of the law and of the trades a case deals with.
constexpr std::string_view RARE_WORDS = R"(
estoppel laches subrogation novation replevin certiorari mandamus amicus rescission
reformation interpleader impleader joinder severability merger-clause integration usury
champerty barratry spoliation adverse-inference sanctionable frivolous vexatious
tortious interference conversion detinue trespass nuisance defamation libel slander
disparagement unjust enrichment promissory quantum meruit quasi-contract accord satisfaction
hypothecation rehypothecation amortization depreciation capitalization recapitalization
securitization syndication tranche mezzanine debenture indenture coupon maturity callable
convertible warrantholder optionee vesting cliff clawback earnout holdback sandbagging
materiality scrape basket deductible cap survival exclusivity standstill lockup drag-along
tag-along preemptive anti-dilution liquidation preference pari passu subordination intercreditor
forbearance acceleration cross-default cure-period grace-period hell-or-high-water take-or-pay
demurrage detention bunker charterparty laytime stevedore drayage transloading cross-docking
palletization shrink-wrap consignment bailment bailee bailor warehouseman cold-chain reefer
firmware middleware telemetry latency uptime failover redundancy encryption decryption
tokenization hashing checksum metadata! timestamp hash custodial chain-of-custody forensic
imaging keyword predictive coding deduplication near-duplicate threading families
)";

// Entries hold spaces, so '|' separates them, and the Lexicon constructor splits the list rather
// than words_of_list. A line may break next to a '|', as the spaces and breaks around an entry are
// trimmed.
constexpr std::string_view PHRASES = R"(
notice of default|breach of contract|the parties agree|in good faith|as set forth herein|
to the extent that|force majeure|without prejudice|statute of limitations|material adverse effect|
summary judgment|motion to dismiss|letter of intent|purchase price|confidential information|
intellectual property|governing law|indemnification obligations|limitation of liability|
reasonable efforts|commercially reasonable efforts|due diligence|sole discretion|
attorney-client privilege|work product|chain of custody|bill of lading|terms and conditions|
representations and warranties|liquidated damages|consequential damages|breach of fiduciary duty|
cease and desist|prejudgment interest|protective order|meet and confer|motion to compel|
request for production|notice of termination|right of first refusal|change of control|
effective date|closing date|termination date|net thirty days|past due|wire transfer|
board of directors|chief executive officer|chief financial officer|general counsel|
I don't recall|I don't know|to the best of my knowledge|objection to form|asked and answered|
move to strike|off the record|back on the record|let the record reflect|strictly confidential|
please advise|per our conversation|see attached|following up|at your earliest convenience|
res judicata|voir dire|prima facie|bona fide|inter alia|pro rata|de novo|sua sponte|in camera|
nunc pro tunc|quantum meruit|habeas corpus|pari passu|mutatis mutandis
)";

// Each entry must be a single word, since a person is later split at the space into first and last
// name. The cast is built by stepping through this array 7 at a time, which reaches every entry
// only while the array's size is not a multiple of 7; it is 64 now.
constexpr std::array FIRST_NAMES = {
    "John",    "Mary",   "Robert",     "Patricia", "Michael",   "Jennifer", "David",   "Linda",
    "James",   "Susan",  "William",    "Karen",    "Richard",   "Nancy",    "Thomas",  "Lisa",
    "Charles", "Sarah",  "Daniel",     "Margaret", "Matthew",   "Emily",    "Anthony", "Laura",
    "Mark",    "Rachel", "Steven",     "Anna",     "Kevin",     "Helen",    "Brian",   "Olivia",
    "George",  "Grace",  "Edward",     "Julia",    "Peter",     "Claire",   "Samuel",  "Hannah",
    "José",    "Zoë",    "François",   "Søren",    "Jürgen",    "Renée",    "Chloé",   "Inés",
    "Raúl",    "Björn",  "Małgorzata", "Łukasz",   "Ángel",     "Noémie",   "Håkon",   "Élodie",
    "Priya",   "Wei",    "Kenji",      "Aisha",    "Oluwaseun", "Mateo",    "Sofía",   "Niamh",
};

// Single words too, for last_name takes what follows the final space. The cast steps through these
// 70 entries 11 at a time, so the size should not become a multiple of 11.
constexpr std::array LAST_NAMES = {
    "Smith",     "Johnson",   "Williams",  "Brown",     "Jones",      "Miller",     "Davis",
    "Garcia",    "Rodriguez", "Wilson",    "Martinez",  "Anderson",   "Taylor",     "Thomas",
    "Hernandez", "Moore",     "Martin",    "Jackson",   "Thompson",   "White",      "Lopez",
    "Lee",       "Gonzalez",  "Harris",    "Clark",     "Lewis",      "Robinson",   "Walker",
    "Perez",     "Hall",      "Young",     "Allen",     "Sanchez",    "Wright",     "King",
    "Scott",     "Green",     "Baker",     "Adams",     "Nelson",     "Hill",       "Ramirez",
    "Campbell",  "Mitchell",  "Roberts",   "Carter",    "Phillips",   "Evans",      "Turner",
    "Núñez",     "Müller",    "Kowalczyk", "Lefèvre",   "Østergaard", "Gómez",      "Schröder",
    "Brontë",    "Ibáñez",    "Wójcik",    "Dubois",    "Nakamura",   "O'Sullivan", "Okonkwo",
    "Castañeda", "Fernández", "Jäger",     "Lindqvist", "Zielińska",  "Ferreira",   "Chen",
};

// The first two entries are the parties to the case: company() favours them, and pleading() names
// them as plaintiff and defendant. Reordering the array changes who is suing whom.
constexpr std::array COMPANIES = {
    "Acme Holdings LLC",     "Globex Corporation",        "Northwind Logistics Inc.",
    "Initech Systems Ltd.",  "Vandelay Industries",       "Umbrella Freight GmbH",
    "Hooli Cloud Services",  "Stark Capital Partners LP", "Wayne Fiduciary Trust",
    "Cyberdyne Analytics",   "Tyrell Assurance Company",  "Soylent Foods Inc.",
    "Oceanic Shipping S.A.", "Duff Beverages Co.",        "Massive Dynamic LLC",
    "Pied Piper Software",   "Nakatomi Trading K.K.",     "Brontë & Lefèvre LLP",
};

// The producing parties' Bates prefixes, with the first two companies the most productive.
constexpr std::array BATES_PREFIXES = {"ACME", "GLBX", "NWL", "INIT"};

constexpr std::array MONTHS = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// ---------------------------------------------------------------------------------------------

struct Form {
  std::string word;
  double rank;  // where the form stands among all content forms (fractional, for sorting)
};

std::vector<std::string> words_of_list(std::string_view list) {
  std::vector<std::string> out;
  // Extraction skips any run of white space, so the line breaks of the raw strings, the leading
  // one included, produce no empty words.
  std::istringstream in{std::string(list)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool is_vowel(char c) {
  // Knows lower-case ASCII only, which is enough for the word lists. The callers use it to test
  // the letter before a final y.
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// "party" -> "parties", "box" -> "boxes", "claim" -> "claims".
std::string plural(const std::string& w) {
  const auto ends = [&](std::string_view s) { return w.ends_with(s); };
  // These endings need "es" to be pronounceable: "breach" gives "breaches". The y rule below looks
  // one letter back, so "party" becomes "parties" while "survey" becomes "surveys". Verbs use the
  // same function for their third person, as in "notify" and "notifies".
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return w + "es";
  if (w.size() > 1 && w.back() == 'y' && !is_vowel(w[w.size() - 2]))
    return w.substr(0, w.size() - 1) + "ies";
  return w + "s";
}

// One token of a word list with its marks taken off and turned into fields, so that the ending
// functions see the bare word.
struct Entry {
  std::string word;
  bool doubles = false;    // '+'
  bool invariant = false;  // '!'
  std::string irregular;   // after ':'
};

Entry read_entry(std::string token) {
  Entry e;
  // The irregular form is cut off first, so that any mark then stands at the end of the base word.
  // "pay:paid" gives the word "pay" with the irregular form "paid", and "submit+" gives "submit"
  // with doubles set.
  if (const auto colon = token.find(':'); colon != std::string::npos) {
    e.irregular = token.substr(colon + 1);
    token.resize(colon);
  }
  if (token.ends_with('+')) e.doubles = true, token.pop_back();
  if (token.ends_with('!')) e.invariant = true, token.pop_back();
  e.word = token;
  return e;
}

std::string past(const Entry& e) {
  const std::string& w = e.word;
  // The order of the tests matters: a listed form beats every rule, and a doubling mark beats the
  // spelling rules. So "send" gives "sent", "submit" gives "submitted", "provide" gives
  // "provided", "notify" gives "notified" and "convey", with a vowel before its y, gives
  // "conveyed".
  if (!e.irregular.empty()) return e.irregular;
  if (e.doubles) return w + w.back() + "ed";
  if (w.ends_with('e')) return w + "d";
  if (w.size() > 1 && w.back() == 'y' && !is_vowel(w[w.size() - 2]))
    return w.substr(0, w.size() - 1) + "ied";
  return w + "ed";
}

std::string gerund(const Entry& e) {
  const std::string& w = e.word;
  if (e.doubles) return w + w.back() + "ing";
  // Tested before the plain final e, which would turn "lie" into "liing" instead of "lying".
  if (w.ends_with("ie")) return w.substr(0, w.size() - 2) + "ying";
  // A final e is dropped, as in "providing", except after e, y or o, where it is kept: "agree"
  // gives "agreeing".
  if (w.ends_with('e') && !w.ends_with("ee") && !w.ends_with("ye") && !w.ends_with("oe"))
    return w.substr(0, w.size() - 1) + "ing";
  return w + "ing";
}

std::string adverb(const std::string& w) {
  // Only the final e gives way, so "reasonable" becomes "reasonably". Next, "specific" becomes
  // "specifically" and "necessary" becomes "necessarily"; other words simply take "ly".
  if (w.ends_with("le")) return w.substr(0, w.size() - 1) + "y";
  if (w.ends_with("ic")) return w + "ally";
  if (w.size() > 1 && w.back() == 'y') return w.substr(0, w.size() - 1) + "ily";
  return w + "ly";
}

// Every content form with its rank: a base form ranks by its place in its list (nouns before
// verbs before adjectives at the same place), its endings further down.
std::vector<std::string> build_content_words() {
  std::vector<Form> forms;
  // The weight is the distance in rank between neighbours of a list, and so decides how the three
  // lists interleave. The endings callback adds the derived forms of one entry, placed relative to
  // the rank of its base form.
  const auto add_list = [&](std::string_view list, double weight, auto&& endings) {
    std::size_t place = 0;
    for (const auto& token : words_of_list(list)) {
      const Entry e = read_entry(token);
      // The place counts from 1, since a rank of 0 would stay 0 under the factors for the endings.
      // The tenth noun ranks 10, the tenth verb 16 and the tenth adjective 20.
      const double rank = double(++place) * weight;
      forms.push_back({e.word, rank});
      if (!e.invariant) endings(e, rank);
    }
  };
  add_list(NOUNS, 1.0, [&](const Entry& e, double rank) {
    // The first noun, "agreement", ranks 1 and its plural 2.2, which puts "agreements" just behind
    // the second noun, "party".
    forms.push_back({e.irregular.empty() ? plural(e.word) : e.irregular, rank * 2.2});
  });
  add_list(VERBS, 1.6, [&](const Entry& e, double rank) {
    // For "provide", the first verb at rank 1.6, the past tense lands at 2.24, the gerund at 4.8
    // and the third person at 8.
    forms.push_back({past(e), rank * 1.4});
    forms.push_back({gerund(e), rank * 3.0});
    forms.push_back({plural(e.word), rank * 5.0});
  });
  add_list(ADJECTIVES, 2.0, [&](const Entry& e, double rank) {
    // The largest factor among the nouns and adjectives, as adverbs are much rarer than the
    // adjectives they come from: "reasonable" ranks 2 and "reasonably" 8.
    forms.push_back({adverb(e.word), rank * 4.0});
  });
  // The rare words come after everything else, in their own order.
  double tail = 0;
  // The highest rank given so far. Each rare word is placed beyond it, so none can mix with the
  // ordinary forms, however the lists above grow.
  for (const auto& f : forms) tail = std::max(tail, f.rank);
  std::size_t place = 0;
  for (const auto& token : words_of_list(RARE_WORDS)) {
    const Entry e = read_entry(token);
    const double rank = tail + double(++place) * 2.5;
    forms.push_back({e.word, rank});
    if (!e.invariant) forms.push_back({plural(e.word), rank * 1.5});
  }
  // Equal ranks do occur: "party" and "reasonable" both have rank 2. A stable sort keeps them in
  // the order they were added, nouns before verbs before adjectives, where a plain sort would
  // leave their order open.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const Form& a, const Form& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  for (auto& f : forms) {
    // A word may come from several lists or endings. As the forms are sorted by now, the first one
    // met is the most frequent and is kept: "claim" ranks 13 as a noun and 48 as a verb, and stays
    // at 13. The search goes through the whole output for each form, which is bearable because the
    // lexicon is built once.
    if (std::find(out.begin(), out.end(), f.word) == out.end()) out.push_back(std::move(f.word));
  }
  return out;
}

// Draws ranks 0..n-1 with weights 1 / (rank + 1 + shift)^exponent, by a table of cumulative
// weights.
class Zipf {
 public:
  // n must be at least 1, because draw() clamps to the last entry. The shift flattens the top:
  // with exponent 1 and shift 1 the first weights are 1/2 and 1/3, so the first word is 1.5 times
  // as frequent as the second, not twice.
  Zipf(std::size_t n, double exponent, double shift) : cumulative_(n) {
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r) {
      sum += 1.0 / std::pow(double(r) + 1.0 + shift, exponent);
      cumulative_[r] = sum;
    }
    // Scales the running sums so that the last one is 1 and a uniform number can be looked up
    // directly. Three ranks with exponent 1 and shift 1 give about 0.46, 0.77 and 1.
    for (auto& c : cumulative_) c /= sum;
  }
  std::size_t draw(double u) const {
    // The first entry not below u is the drawn rank. With the entries 0.46, 0.77 and 1, a u of 0.5
    // gives rank 1. The search is logarithmic, so the thousands of draws for a long document stay
    // cheap.
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    // Keeps the result a valid index even for a u beyond the last entry.
    return std::min<std::size_t>(it - cumulative_.begin(), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

// The word lists and, for each, a Zipf table of the same size, as the ranks drawn from a table are
// used as indexes into its list. Members are initialised in the order of declaration, so the lists
// must stay above the tables that ask for their sizes.
struct Lexicon {
  std::vector<std::string> function_words = words_of_list(FUNCTION_WORDS);
  std::vector<std::string> content = build_content_words();
  std::vector<std::string> phrases;
  std::vector<std::string> cast;  // the case's people, most named first
  Zipf function_zipf{function_words.size(), 1.0, 1.0};
  Zipf content_zipf{content.size(), 1.0, 2.0};
  Zipf phrase_zipf{1, 1.0, 1.0};
  Zipf cast_zipf{1, 1.0, 1.0};

  Lexicon() {
    std::string list(PHRASES);
    // With line breaks turned into spaces, the trimming below has one character to look for.
    std::replace(list.begin(), list.end(), '\n', ' ');
    std::size_t start = 0;
    while (start < list.size()) {
      auto end = list.find('|', start);
      // The last phrase has no '|' after it, so it runs to the end of the list.
      if (end == std::string::npos) end = list.size();
      std::string p = list.substr(start, end - start);
      // A piece of nothing but spaces finds no other character, so the whole piece is erased and
      // the test below drops it.
      p.erase(0, p.find_first_not_of(' '));
      p.erase(p.find_last_not_of(' ') + 1);
      if (!p.empty()) phrases.push_back(p);
      start = end + 1;
    }
    // Has to follow the loop, when the number of phrases is known. The shift of 3 keeps the first
    // phrases from crowding out the others: the weights start at 1/4, 1/5 and 1/6.
    phrase_zipf = Zipf(phrases.size(), 1.0, 3.0);
    // The cast: every first name with a last name, in an order that mixes them; the first ones
    // are the principals, named again and again.
    for (std::size_t i = 0; i < FIRST_NAMES.size() * 3; ++i) {
      // Steps of 7 through 64 first names visit each once per 64 people, and i / 64 moves the
      // start by one on every further pass, so a first name meets other last names. For i = 1 this
      // picks first name 7 and last name 14; for i = 64, first name 1 and last name 7.
      cast.push_back(
          std::string(FIRST_NAMES[(i * 7 + i / FIRST_NAMES.size()) % FIRST_NAMES.size()]) + " " +
          LAST_NAMES[(i * 11 + 3) % LAST_NAMES.size()]);
    }
    // A few accented principals near the top.
    cast.insert(cast.begin() + 2, "José Núñez");
    // The positions rise from one insert to the next, so a later insert does not move an earlier
    // one: the four end up at indexes 2, 5, 9 and 14.
    cast.insert(cast.begin() + 5, "Zoë Kowalczyk");
    cast.insert(cast.begin() + 9, "François Lefèvre");
    cast.insert(cast.begin() + 14, "Søren Østergaard");
    // Built after the inserts so that it covers them. The exponent above 1 makes the front of the
    // cast stand out more than the common words do.
    cast_zipf = Zipf(cast.size(), 1.1, 1.0);
  }
};

const Lexicon& lexicon() {
  // Built by the first caller; the language makes other threads wait until it is complete. It is
  // constant from then on, so Writers on several threads can share it, and the references they
  // hold stay valid until the program ends.
  static const Lexicon l;
  return l;
}

// ---------------------------------------------------------------------------------------------
// Writing one document.

class Writer {
 public:
  Writer(std::uint64_t seed, std::size_t index)
      : rng_{seed * 0x9E3779B97F4A7C15ull ^ (std::uint64_t(index) * 0xD1B54A32D192ED03ull + 1)},
        index_(index),
        lex_(lexicon()) {
    // The first draw of every document. The choice holds for the whole text, so that curly quotes
    // and long dashes do not mix with plain ones in one document.
    typographic_ = next() % 2 == 0;
  }

  std::uint64_t next() { return rng_.next(); }
  // The top 53 bits, as many as a double holds exactly, scaled into the range from 0 up to but not
  // including 1. A chance(1) is therefore always true and a chance(0) never.
  double unit() { return double(next() >> 11) * 0x1p-53; }
  // n must not be 0. The result runs from 0 to n - 1, which is why many callers add 1 or another
  // lower bound.
  std::size_t below(std::size_t n) { return std::size_t(next() % n); }
  bool chance(double p) { return unit() < p; }

  // Returns a reference into the shared cast, so callers may keep it for the whole document. The
  // Zipf draw makes a few principals turn up in many documents.
  const std::string& person() { return lex_.cast[lex_.cast_zipf.draw(unit())]; }
  std::string last_name(const std::string& person) { return person.substr(person.rfind(' ') + 1); }
  std::string company() {
    // The two parties dominate.
    const double u = unit();
    // The first company gets 35 percent and the second 30; the 16 others share the remaining 35
    // percent evenly.
    if (u < 0.35) return COMPANIES[0];
    if (u < 0.65) return COMPANIES[1];
    return COMPANIES[2 + below(COMPANIES.size() - 2)];
  }

  // Gives 2015 to 2023.
  int year() { return 2015 + int(below(9)); }
  std::string date() {
    // Days stop at 28, so every month and year makes a valid date without a calendar check. The
    // same day can then appear as "March 7, 2019", "7 March 2019", "03/07/2019" or "2019-03-07",
    // so a date in the corpus has no single spelling.
    const int y = year(), m = 1 + int(below(12)), d = 1 + int(below(28));
    char out[48];
    switch (below(4)) {
      case 0:
        std::snprintf(out, sizeof out, "%s %d, %d", MONTHS[m - 1], d, y);
        break;
      case 1:
        std::snprintf(out, sizeof out, "%d %s %d", d, MONTHS[m - 1], y);
        break;
      case 2:
        std::snprintf(out, sizeof out, "%02d/%02d/%d", m, d, y);
        break;
      default:
        std::snprintf(out, sizeof out, "%d-%02d-%02d", y, m, d);
    }
    return out;
  }
  std::string amount() {
    // The exponent, not the amount, is uniform between 2 and 7, so hundreds are as likely as
    // millions. A unit() of 0.5 gives 10 to the power 4.5, cut to 31622 dollars.
    const double magnitude = std::pow(10.0, 2.0 + unit() * 5.0);
    const auto dollars = static_cast<std::uint64_t>(magnitude);
    std::string digits = std::to_string(dollars), grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes in wherever the number of digits still to come is a multiple of three, but
      // not at the very front. For 31622 that is before the third digit, giving "31,622".
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    if (chance(0.3)) return "USD " + grouped;
    return "$" + grouped + (chance(0.5) ? ".00" : "");
  }
  std::string section_ref() {
    char out[48];
    // Gives references such as "Section 4.2(b)" or "§ 11.3", with the first number up to 14 and
    // the second up to 9. They are drawn freely and need not exist in the document around them.
    std::snprintf(out, sizeof out, "%s %zu.%zu%s", chance(0.8) ? "Section" : "§", 1 + below(14),
                  1 + below(9), chance(0.3) ? "(b)" : "");
    return out;
  }
  std::string case_number() {
    char out[48];
    // A filing year of 2019 and the number 4321 give, for instance, "1:19-cv-04321". The number
    // lies between 100 and 9099 and is padded to five digits.
    std::snprintf(out, sizeof out, "%d:%02d-cv-%05zu", 1 + int(below(3)), year() % 100,
                  100 + below(9000));
    return out;
  }
  std::string bates(std::string_view prefix, std::size_t number) {
    char out[32];
    // A string_view need not end in a zero byte, so its length is passed along with the pointer.
    // The number is padded to six digits: 42 under the prefix NWL gives "NWL-000042".
    std::snprintf(out, sizeof out, "%.*s-%06zu", int(prefix.size()), prefix.data(), number);
    return out;
  }
  std::string email_address(const std::string& person) {
    std::string first = person.substr(0, person.find(' ')), last = last_name(person);
    // Accented letters as mail systems spell them: the letter without its mark.
    static constexpr std::array<std::pair<std::string_view, char>, 27> plain = {{
        {"á", 'a'}, {"à", 'a'}, {"ä", 'a'}, {"å", 'a'}, {"Á", 'a'}, {"Å", 'a'}, {"é", 'e'},
        {"è", 'e'}, {"ë", 'e'}, {"É", 'e'}, {"í", 'i'}, {"ó", 'o'}, {"ö", 'o'}, {"ø", 'o'},
        {"Ø", 'o'}, {"ú", 'u'}, {"ü", 'u'}, {"ñ", 'n'}, {"ń", 'n'}, {"ç", 'c'}, {"ł", 'l'},
        {"Ł", 'l'}, {"ś", 's'}, {"ż", 'z'}, {"ź", 'z'}, {"ę", 'e'}, {"ą", 'a'},
    }};
    std::string address;
    // The initial and the last name. An accented initial takes two bytes in UTF-8, and cutting it
    // after one would leave a broken character; the first names in use have no longer initials. An
    // initial Ł with the last name Wójcik ends up as "lwojcik".
    const std::string name = first.substr(0, first.size() > 1 && (first[0] & 0x80) ? 2 : 1) + last;
    for (std::size_t i = 0; i < name.size();) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x80) {
        // Apostrophes and other ASCII signs are dropped, so "O'Sullivan" contributes "osullivan".
        if (std::isalpha(c)) address += char(std::tolower(c));
        ++i;
        continue;
      }
      // The lead byte tells how long the character is, so the loop steps over whole characters and
      // always stands on a lead byte.
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // A character without an entry in the table is left out of the address, so a new name with
      // another accent needs an entry here too.
      for (const auto& [accented, letter] : plain) {
        if (name.compare(i, accented.size(), accented) == 0) {
          address += letter;
          break;
        }
      }
      i += length;
    }
    static constexpr std::array domains = {"acmeholdings.com", "globex.com", "northwind.com",
                                           "initech.co.uk", "lawfirm.com"};
    // The domain is drawn on every call and not tied to the person, so one person can appear with
    // several addresses.
    return address + "@" + domains[below(domains.size())];
  }
  std::string quote(std::string_view text) {
    return typographic_ ? "“" + std::string(text) + "”" : "\"" + std::string(text) + "\"";
  }
  const char* dash() { return typographic_ ? " — " : " - "; }

  // One word, phrase or entity of running text.
  std::string token() {
    const double u = unit();
    // This first number picks only the sort of token: 43 percent function words, 3 percent
    // phrases, 1.5 percent names, dates and figures, and the remaining 52.5 percent content words.
    // The rank within a list needs a fresh draw, as u is already confined to a narrow range in
    // each branch.
    if (u < 0.43) return lex_.function_words[lex_.function_zipf.draw(unit())];
    if (u < 0.46) return lex_.phrases[lex_.phrase_zipf.draw(unit())];
    if (u < 0.475) {
      // Eight equal cases, of which the default takes two, so a full name is twice as likely as
      // any one of the others.
      switch (below(8)) {
        case 0:
          return date();
        case 1:
          return amount();
        case 2:
          return section_ref();
        case 3:
          return company();
        case 4:
          return "Mr. " + last_name(person());
        case 5:
          return "Ms. " + last_name(person());
        default:
          return person();
      }
    }
    return lex_.content[lex_.content_zipf.draw(unit())];
  }

  std::string sentence(std::size_t min_words = 8, std::size_t max_words = 30) {
    // Both bounds are included, and max_words must not be below min_words. The count is of tokens,
    // so a phrase or a date counts as one and the sentence may have more words than the maximum.
    const std::size_t n = min_words + below(max_words - min_words + 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += chance(0.07) ? ", " : " ";
      out += token();
    }
    // Only an ASCII lower-case letter is changed. A sentence that opens with a figure, a sign or a
    // name stays as it is, and no byte of an accented letter is touched.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    // Both endings close with a full stop; deposition() relies on this when it replaces the last
    // character with a question mark.
    out += chance(0.08) ? "; " + token() + " " + token() + "." : ".";
    return out;
  }

  std::string paragraph(std::size_t sentences) {
    std::string out;
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i > 0) out += ' ';
      out += sentence();
    }
    return out;
  }

  std::size_t index() const { return index_; }
  bool typographic() const { return typographic_; }

 private:
  SplitMix rng_;
  std::size_t index_;
  const Lexicon& lex_;
  bool typographic_ = false;
};

std::string slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tested first, so that the bytes of a UTF-8 character are copied whole and never reach the
    // ASCII functions. An accented capital therefore keeps its case.
    if (u >= 0x80) {
      out += c;  // accented names stay as they are in the sources
    } else if (std::isalnum(u)) {
      // A run of other characters becomes one hyphen, and none is put at the front: "Amendment No.
      // 2" gives "amendment-no-2".
      out += char(std::tolower(u));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string number(std::size_t n, int width) {
  char out[32];
  // The width is a minimum: 42 at width 6 gives "000042", while a longer number is written in
  // full.
  std::snprintf(out, sizeof out, "%0*zu", width, n);
  return out;
}

LegalDocument contract(Writer& w) {
  static constexpr std::array titles = {
      "Master Services Agreement", "Supply Agreement",     "Asset Purchase Agreement",
      "Non-Disclosure Agreement",  "Commercial Lease",     "Software License Agreement",
      "Distribution Agreement",    "Consulting Agreement", "Amendment No. 2",
      "Settlement Agreement",      "Employment Agreement", "Loan and Security Agreement"};
  static constexpr std::array headings = {
      "Definitions",     "Term and Termination", "Payment Terms",
      "Confidentiality", "Indemnification",      "Limitation of Liability",
      "Warranties",      "Governing Law",        "Assignment",
      "Notices",         "Force Majeure",        "Miscellaneous"};
  const std::string title = titles[w.below(titles.size())];
  // The second company also names the folder of the contract, so the contracts of the two main
  // parties gather in two large folders.
  const std::string a = w.company(), b = w.company();
  std::string t = title;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
  t += "\n\nThis " + title + " (the " + w.quote("Agreement") + ") is entered into as of " +
       w.date() + " (the " + w.quote("Effective Date") + ") by and between " + a + " and " + b +
       ".\n\n";
  t += "RECITALS\n\nWHEREAS, " + w.paragraph(2) + "\n\nWHEREAS, " + w.paragraph(2) +
       "\n\nNOW, THEREFORE, the parties agree as follows:\n\n";
  // Between 4 and 15 articles of 2 to 6 clauses, each clause with 2 to 7 sentences, so contract
  // lengths spread widely.
  const std::size_t articles = 4 + w.below(12);
  for (std::size_t s = 1; s <= articles; ++s) {
    // Headings are drawn one by one, without regard to those already used, so a heading can come
    // back in the same contract.
    t += "ARTICLE " + std::to_string(s) + w.dash() + headings[w.below(headings.size())] + "\n\n";
    const std::size_t clauses = 2 + w.below(5);
    for (std::size_t c = 1; c <= clauses; ++c) {
      t += std::to_string(s) + "." + std::to_string(c) + " " + w.paragraph(2 + w.below(6));
      // One clause in five closes with a sentence that reliably holds both a section reference and
      // an amount, which ordinary text brings together only by luck.
      if (w.chance(0.2))
        t += " The amount payable under this " + w.section_ref() + " is " + w.amount() + ".";
      t += "\n\n";
    }
  }
  t += "IN WITNESS WHEREOF, the parties have executed this Agreement as of the Effective Date.\n\n";
  for (const auto& party : {a, b}) {
    const std::string& signer = w.person();
    t += party + "\nBy: ______________________\nName: " + signer +
         "\nTitle: " + (w.chance(0.5) ? "Chief Executive Officer" : "General Counsel") + "\n\n";
  }
  // The index at the end keeps the names apart, since the same company and title are drawn many
  // times.
  return {"contracts/" + slug(b) + "/" + slug(title) + "-" + number(w.index(), 6) + ".docx", "docx",
          std::move(t)};
}

LegalDocument email(Writer& w) {
  const std::string& from = w.person();
  const std::string to = w.person();
  // Drawn once and used again in the quoted messages below, which makes them read as one thread.
  // As a sentence it ends in a full stop, which stays in the subject line.
  const std::string subject = w.sentence(3, 8);
  std::string t = "From: " + from + " <" + w.email_address(from) + ">\nTo: " + to + " <" +
                  w.email_address(to) + ">\n";
  if (w.chance(0.4)) {
    const std::string cc = w.person();
    t += "Cc: " + cc + " <" + w.email_address(cc) + ">\n";
  }
  t += "Date: " + w.date() + "\nSubject: " + (w.chance(0.4) ? "RE: " : "") + subject + "\n\n";
  t += "Dear " + w.last_name(to) + ",\n\n";
  const std::size_t paragraphs = 1 + w.below(6);
  for (std::size_t p = 0; p < paragraphs; ++p) t += w.paragraph(1 + w.below(5)) + "\n\n";
  t += (w.chance(0.5) ? "Best regards,\n" : "Thanks,\n") + from + "\n";
  // The thread it answers, the earlier messages quoted below it.
  const std::size_t quoted = w.chance(0.4) ? 1 + w.below(3) : 0;
  for (std::size_t q = 0; q < quoted; ++q) {
    const std::string& earlier = w.person();
    t += "\n-----Original Message-----\nFrom: " + earlier + "\nSent: " + w.date() +
         "\nTo: " + from + "\nSubject: " + subject + "\n\n" + w.paragraph(1 + w.below(6)) + "\n";
  }
  if (w.chance(0.5)) {
    // Half of the messages bear a production number, under one of the first two prefixes only. The
    // number follows from the index and stays between 1 and 900000, so it fits the six digits.
    t += "\n" + w.bates(BATES_PREFIXES[w.below(2)], 1 + w.index() % 900000) + "\n";
  }
  const std::string custodian = slug(from);
  // Mail is filed by sender, so the most named people get the largest folders. The year in the
  // path is a draw of its own and need not match the date in the message.
  return {"correspondence/" + custodian + "/" + std::to_string(w.year()) + "/msg-" +
              number(w.index(), 7) + ".eml",
          "email", std::move(t)};
}

// Pages of a PDF joined by form feeds.
std::string join_pages(const std::vector<std::string>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The form feed goes between pages only: three pages have two of them, and a single page has
    // none.
    if (i > 0) out += '\f';
    out += pages[i];
  }
  return out;
}

LegalDocument pleading(Writer& w) {
  static constexpr std::array kinds = {"Complaint",
                                       "Answer and Affirmative Defenses",
                                       "Motion to Dismiss",
                                       "Memorandum of Law",
                                       "Motion for Summary Judgment",
                                       "Reply Brief",
                                       "Motion to Compel",
                                       "Declaration",
                                       "Proposed Order"};
  const std::string kind = kinds[w.below(kinds.size())];
  // The case number, the document number and the page count are fixed before the first page,
  // because the foot of every page repeats them.
  const std::string case_no = w.case_number();
  const int filed_year = w.year();
  const std::size_t pages = 4 + w.below(30);
  const std::size_t doc_no = 1 + w.below(400);
  std::vector<std::string> out;
  // Counts on across pages, as the numbered paragraphs of a pleading do, and is therefore declared
  // outside the page loop.
  std::size_t paragraph = 1;
  for (std::size_t p = 1; p <= pages; ++p) {
    std::string page;
    if (p == 1) {
      page += "UNITED STATES DISTRICT COURT\nSOUTHERN DISTRICT OF NEW YORK\n\n" +
              std::string(COMPANIES[0]) + ",\nPlaintiff,\nv.\n" + COMPANIES[1] +
              ",\nDefendant.\n\nCase No. " + case_no + "\n\n";
      std::string k = kind;
      for (auto& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
      page += k + "\n\n";
    }
    // Whole paragraphs are added until the page has at least 2600 bytes, so a page overshoots
    // rather than ending inside a sentence. On the first page the caption counts towards that
    // size, leaving less room for text.
    while (page.size() < 2600) {
      page += std::to_string(paragraph++) + ". " + w.paragraph(1 + w.below(4)) + "\n\n";
    }
    page += "Case " + case_no + " Document " + std::to_string(doc_no) + " Filed " + w.date() +
            " Page " + std::to_string(p) + " of " + std::to_string(pages);
    out.push_back(std::move(page));
  }
  // Document numbers go only up to 400 and come back in a large corpus, so the index is needed to
  // keep the file names apart.
  return {"pleadings/" + std::to_string(filed_year) + "/" + number(doc_no, 3) + "-" + slug(kind) +
              "-" + number(w.index(), 6) + ".pdf",
          "pdf", join_pages(out)};
}

LegalDocument deposition(Writer& w) {
  const std::string& witness = w.person();
  const std::string examiner = w.last_name(w.person());
  const std::string day = w.date();
  // From 15 to 114 pages, which makes transcripts the longest documents by far, though they are
  // the fewest.
  const std::size_t pages = 15 + w.below(100);
  std::vector<std::string> out;
  static constexpr std::array answers = {
      "Yes.",          "No.",           "I don't recall.",   "Correct.",
      "I don't know.", "That's right.", "Not that I recall."};
  for (std::size_t p = 1; p <= pages; ++p) {
    std::string page = "Page " + std::to_string(p) + "\n";
    if (p == 1) {
      page +=
          "DEPOSITION OF " + witness + "\nTaken on " + day + "\nCase No. " + w.case_number() + "\n";
    }
    // Set anew for each page, so every page opens its exchange with a question, even if the page
    // before ended on one.
    bool question = true;
    for (int line = 1; line <= 25; ++line) {
      // Pads the numbers 1 to 9 to two places, so that the text of all 25 lines starts in the same
      // column.
      if (line < 10) page += ' ';
      page += std::to_string(line);
      page += "   ";
      if (w.chance(0.04)) {
        page += "MR. " + examiner + ": Objection to form.\n";
        // Leaves the turn as it was: after an objection the question or answer that was due comes
        // on the next line.
        continue;
      }
      if (question) {
        page += "Q. " + w.sentence(6, 18);
        // Overwrites the full stop that sentence() always puts last.
        page.back() = '?';
      } else {
        // Almost half of the answers are stock replies, so a few short phrases recur throughout
        // the transcripts. The conversion to std::string gives both branches the same type.
        page += "A. " + (w.chance(0.45) ? std::string(answers[w.below(answers.size())])
                                        : w.sentence(4, 24));
      }
      page += '\n';
      question = !question;
    }
    out.push_back(std::move(page));
  }
  return {"depositions/" + slug(w.last_name(witness)) + "-" +
              slug(witness.substr(0, witness.find(' '))) + "/transcript-" + number(w.index(), 6) +
              ".pdf",
          "pdf", join_pages(out)};
}

LegalDocument produced_memo(Writer& w) {
  const std::string_view prefix = BATES_PREFIXES[w.below(BATES_PREFIXES.size())];
  // Neighbouring documents start 37 numbers apart, and a memo has at most 8 pages, so their page
  // numbers do not overlap: index 2 starts at 75 and index 3 at 112. As 37 shares no factor with
  // 900000, a start comes back only after 900000 indexes.
  const std::size_t first = 1 + (w.index() * 37) % 900000;
  const std::size_t pages = 1 + w.below(8);
  std::vector<std::string> out;
  for (std::size_t p = 0; p < pages; ++p) {
    std::string page;
    // Only the first page has the heading; later pages hold nothing but text and their stamp.
    if (p == 0) {
      const std::string& author = w.person();
      page += "MEMORANDUM\n\nTO: " + w.person() + "\nFROM: " + author + "\nDATE: " + w.date() +
              "\nRE: " + w.sentence(3, 7) + "\n\nPRIVILEGED AND CONFIDENTIAL\n\n";
    }
    while (page.size() < 2400) page += w.paragraph(2 + w.below(5)) + "\n\n";
    // Each page is stamped with its own number, counted up from the first, and the file is named
    // after the first page's number.
    page += "CONFIDENTIAL " + w.bates(prefix, first + p);
    out.push_back(std::move(page));
  }
  return {"productions/" + std::string(prefix) + "/" + w.bates(prefix, first) + ".pdf", "pdf",
          join_pages(out)};
}

}  // namespace

LegalDocument make_document(std::uint64_t seed, std::size_t index) {
  Writer w(seed, index);
  // Out of 100 documents about 52 are emails, 18 memos, 14 contracts, 10 pleadings and 6
  // depositions. The tests compare against running totals, so changing one share means moving all
  // the limits after it.
  const std::size_t kind = w.below(100);
  if (kind < 52) return email(w);
  if (kind < 70) return produced_memo(w);
  if (kind < 84) return contract(w);
  if (kind < 94) return pleading(w);
  return deposition(w);
}

const std::vector<std::string>& content_words() {
  // Ordered from the most to the least frequent, so a caller can choose common or rare search
  // words by position. The reference stays valid for the whole run.
  return lexicon().content;
}

const std::vector<std::string>& phrases() {
  return lexicon().phrases;
}

std::vector<std::string> people(std::size_t count) {
  const auto& cast = lexicon().cast;
  // A count beyond the size of the cast gives everyone, and 0 gives an empty list. The names are
  // copies, with the most often named people first.
  return {cast.begin(), cast.begin() + std::min(count, cast.size())};
}

}  // namespace bench::legal
