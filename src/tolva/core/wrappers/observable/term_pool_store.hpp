// tolva/core/wrappers/observable/term_pool_store.hpp: the ordered store of a TermDict: its entries and their
// values, the arenas of key words and the open-addressing table. A piece of the _term_pool module:
// term_pool.cpp includes it inside its namespace, after the pieces listed before it there (not a header of
// its own).

// ----- the ordered store of a TermDict -----------------------------------------------------------------

/// The references an entry needs only now and then, kept apart so that a packed entry stays small.
struct EntryExtra {
    py::object element;  // its PoolTerm, made by the first view that needs it
    py::object generic;  // the Python key, for an operator that has no native key
    py::object pending;  // owned only: a plain-number coefficient the term is to get before anyone looks
    uint64_t generic_hash = 0;  // the hash of `generic` (a native key's is computed from its words)
};

/// One stored term under its key.
struct Entry {
    py::object term;  // the stored Term; empty for a removed entry (a hole, until compaction)
    // Shared: no Term of this pool's yet, and the packed term is one that other pools hold too.
    pool_api::CellRef cell;
    std::unique_ptr<EntryExtra> extra;  // null while all three are empty
    uint32_t start = 0, length = 0;  // the native key: words [start, start + length) of the arena
    // Packed: no Term yet. The entry stands for a Term nobody else holds, with coefficient value() and the
    // letters of its key, in the key's order or, when `order` is not kKeyOrder, in the term's own order
    // (words [order, order + length) of the order arena). The Term is made when somebody reaches for it.
    uint32_t order = 0;
    // The pool made `term` (a merge's deep copy) and never handed it out: nothing else can reach it, so a
    // later merge may give it the new sum in place, which no one can tell from storing a fresh copy.
    bool owned = false;
    bool packed = false;

    Entry() = default;
    Entry(Entry&& other) noexcept
        : term(std::move(other.term)), cell(std::move(other.cell)), extra(std::move(other.extra)), start(other.start),
          length(other.length), order(other.order), owned(other.owned), packed(other.packed), kind_(other.kind_) {
        take_payload(other);
    }
    Entry& operator=(Entry&& other) noexcept {
        if (this == &other) return *this;
        drop_payload();
        term = std::move(other.term), cell = std::move(other.cell), extra = std::move(other.extra);
        start = other.start, length = other.length, order = other.order;
        owned = other.owned, packed = other.packed, kind_ = other.kind_;
        take_payload(other);
        return *this;
    }
    /// A copy (a snapshot's) leaves out what its Term was seen with: that is a shortcut, never needed.
    Entry(const Entry& other)
        : term(other.term), cell(other.cell), extra(other.extra ? new EntryExtra(*other.extra) : nullptr),
          start(other.start), length(other.length), order(other.order), owned(other.owned),
          packed(other.packed), kind_(other.kind_) {
        if (other.held_ == Held::Bits) payload_.num = other.payload_.num;
    }
    Entry& operator=(const Entry&) = delete;
    // Writes nothing unless there is something to drop: a large store's entries are let go of in passes.
    ~Entry() {
        if (held_ != Held::Bits) std::destroy_at(&payload_.seen);
    }
    /// Lets go of every reference the entry holds, in place; an entry that holds none is only read.
    void release() {
        if (term) term = py::object();
        if (cell) cell.reset();
        if (extra) extra.reset();
        if (held_ != Held::Bits) drop_payload();
    }

    bool unmade() const { return packed || bool(cell); }
    bool live() const { return unmade() || bool(term); }

    const py::object& element() const { return extra ? extra->element : kEmpty; }
    const py::object& generic() const { return extra ? extra->generic : kEmpty; }
    const py::object& pending() const { return extra ? extra->pending : kEmpty; }
    void set_element(py::object v) { set(&EntryExtra::element, std::move(v)); }
    /// The Python key and its hash (the key of an operator with no native form).
    void set_generic(py::object v, uint64_t hash) {
        set(&EntryExtra::generic, std::move(v));
        if (extra) extra->generic_hash = hash;
    }
    void set_pending(py::object v) { set(&EntryExtra::pending, std::move(v)); }
    py::object take_pending() { return extra ? std::move(extra->pending) : py::object(); }

    /// The packed coefficient (an int's bits share the real part's place).
    Num value() const {
        Num n;
        if (held_ != Held::Bits) return n;
        n.kind = kind_;
        if (kind_ == Num::Int) std::memcpy(&n.i, &payload_.num.first, sizeof n.i);
        else std::memcpy(&n.re, &payload_.num.first, sizeof n.re);
        n.im = payload_.num.im;
        return n;
    }
    void set_value(const Num& n) {
        drop_payload();
        kind_ = n.kind;
        if (n.kind == Num::Int) std::memcpy(&payload_.num.first, &n.i, sizeof payload_.num.first);
        else std::memcpy(&payload_.num.first, &n.re, sizeof payload_.num.first);
        payload_.num.im = n.im;
    }

    /// What the stored Term was read with when it was put here under its key: its letters `op` (an exact
    /// str, which in the order `order` are the key words' letters) and its coefficient's value (an exact
    /// int, float or complex, not zero). Each is a claim about that object alone, whichever Term the
    /// entry holds later, and holds while the object does: the entry keeps both, so neither address can
    /// come to name another object. A later read that finds the same objects need not read them again.
    /// Only for an entry that is not packed (a packed entry's coefficient takes their place).
    void set_seen(PyObject* op, PyObject* value) {
        drop_payload();
        new (&payload_.seen) Seen{borrow(op), borrow(value)};
        held_ = Held::Seen;
    }
    PyObject* seen_op() const { return held_ == Held::Seen ? payload_.seen.op.ptr() : nullptr; }
    PyObject* seen_value() const { return held_ == Held::Seen ? payload_.seen.value.ptr() : nullptr; }

    /// The coefficient's value (held) of the stored Term, as a check of a run of native steps found the
    /// Term: its letters written as `order` writes the key words, its validity check on. The claim holds
    /// while that run goes on (no Python code runs in it, and nothing changes the Term): its token is
    /// Store::checked_run, which every reader compares with the current run. Only for an entry that is not
    /// packed; dropped with its Term.
    void set_checked(PyObject* value) {
        drop_payload();
        new (&payload_.seen) Seen{py::object(), borrow(value)};
        held_ = Held::Checked;
    }
    PyObject* checked_value() const { return held_ == Held::Checked ? payload_.seen.value.ptr() : nullptr; }
    void drop_checked() {
        if (held_ == Held::Checked) drop_payload();
    }

  private:
    static inline const py::object kEmpty{};
    void set(py::object EntryExtra::*field, py::object v) {
        if (!extra) {
            if (!v) return;
            extra.reset(new EntryExtra());
        }
        (*extra).*field = std::move(v);
    }
    void drop_payload() {
        if (held_ != Held::Bits) std::destroy_at(&payload_.seen);
        held_ = Held::Bits;
        payload_.num = Bits{};
    }
    /// The payload of `other`, which is left with none.
    void take_payload(Entry& other) {
        held_ = other.held_;
        if (held_ == Held::Bits) payload_.num = other.payload_.num;
        else new (&payload_.seen) Seen{std::move(other.payload_.seen)};
        other.drop_payload();
    }

    struct Bits {
        uint64_t first = 0;
        double im = 0.0;
    };
    struct Seen {
        py::object op, value;
    };
    // A packed coefficient's bits, or what is known of a stored Term (Checked: `seen.value` alone): one at
    // a time, so they share the place and an entry stays as small.
    enum class Held : uint8_t { Bits, Seen, Checked };
    union Payload {
        Bits num;
        Seen seen;
        Payload() : num() {}
        ~Payload() {}
    };
    Num::Kind kind_ = Num::Int;
    Held held_ = Held::Bits;
    Payload payload_;
};
static_assert(sizeof(Entry) <= 56, "an entry stays seven words");

/// The coefficient of an unmade entry: its own, or its Cell's.
inline Num unmade_value(const Entry& e) { return e.packed ? e.value() : e.cell->value; }

/// Whether entry `e` keeps its term order in the order arena.
inline bool arena_order(const Entry& e) { return e.packed && e.order != kKeyOrder && e.length > kInlineOrder; }

/// The letters of an entry in its term's order: the key's words, or `scratch` (room for kInlineOrder words)
/// filled from the permutation, or the order arena's words.
inline const uint64_t* ordered_words(const Entry& e, const uint64_t* key_words, const uint64_t* order_arena,
                                     uint64_t* scratch) {
    if (!e.packed || e.order == kKeyOrder) return key_words;
    if (e.length > kInlineOrder) return order_arena + e.order;
    for (uint32_t k = 0; k < e.length; ++k) scratch[k] = key_words[(e.order >> (4 * k)) & 0xF];
    return scratch;
}

/// The live entries of a store with their keys, private to the caller.
struct Snapshot {
    std::vector<Entry> entries;
    std::vector<uint64_t> arena;
    std::vector<uint64_t> order;  // the term-order words of packed entries not in key order
    const uint64_t* term_words(const Entry& e, uint64_t* scratch) const {
        return ordered_words(e, arena.data() + e.start, order.data(), scratch);
    }
    void key_of(const Entry& e, Key& key) const {
        uint64_t* words = key.reset(e.length);
        std::copy_n(arena.data() + e.start, e.length, words);
        key.generic = e.generic();
        key.hash = e.generic() ? e.extra->generic_hash : hash_words(words, e.length);
        key.identity = e.length == 0 && !e.generic();
    }
    py::object key_object(const Entry& e) const {
        return e.generic() ? e.generic() : key_tuple(arena.data() + e.start, e.length);
    }
};

constexpr int32_t kEmptySlot = -1;
constexpr int32_t kDeletedSlot = -2;

/// A table slot: an entry index (or kEmptySlot, kDeletedSlot) and the high half of that entry's hash, so
/// a probe reads an entry only when the tags agree.
struct Slot {
    int32_t index;
    uint32_t tag;
};
/// A slot keeps the low half of its key's hash: the bits of its home slot in any table up to 2^32 slots (so
/// a table grows from its slots alone), and above them the bits that tell keys of one home apart.
inline uint32_t tag_of(uint64_t hash) { return uint32_t(hash); }

/// A CellBlock while its Cells are being made: counted as one of its Cells, so that it goes with the last
/// of them or, if none was made after all, with this.
class CellBlockHold {
  public:
    explicit CellBlockHold(pool_api::CellBlock* block) : block_(block) {
        if (block_ != nullptr) ++block_->live;
    }
    CellBlockHold(const CellBlockHold&) = delete;
    CellBlockHold& operator=(const CellBlockHold&) = delete;
    ~CellBlockHold() {
        if (block_ != nullptr && --block_->live == 0) pool_api::CellBlock::release(block_);
    }
    pool_api::CellBlock* get() const { return block_; }

  private:
    pool_api::CellBlock* block_;
};
/// Fewer Cells than this made at once get an allocation each.
constexpr size_t kBlockCells = 64;

/// Keys to entries in insertion order: entries in a vector (removal leaves a hole), keys in an arena of
/// words, an open-addressing table of entry indices (linear probing, at most half full). Nothing here runs
/// Python code except `find` on generic keys, and nothing here releases a reference: removed references are
/// handed back to the caller, who drops them once the store is consistent.
class Store {
  public:
    Buffer<Entry> entries;
    size_t live = 0;
    size_t packed = 0;    // entries with no Term yet
    bool stale = false;   // set by iteration: the next add_term keys the terms afresh
    uint64_t stamp = 0;   // moves with every insertion and removal
    uint64_t layout = 0;  // moves when entries change position (compaction, clear)
    // The run (State::run) in which the stored Terms were checked as they were taken (Entry::set_checked):
    // what each entry noted of its Term holds while it goes on. 0: none.
    uint64_t checked_run = 0;
    // Some entry may be owned, or owe a pending coefficient: set whenever one becomes so, cleared by a
    // hand-out, which leaves none of either. While false, a hand-out and its test have nothing to do.
    bool may_owe = false;

    /// Whether the letters `op` on `list` (an exact str and list) are, word for word, those entry e (a
    /// stored Term's) was keyed from, as it remembers them in `order`, all on qubits below `bound`: then
    /// they have its key, checked without building one.
    bool written_as(const Entry& e, PyObject* op, PyObject* list, int64_t bound) const {
        return !e.packed && !e.generic() && e.order != 0 &&
               tolva::term_pool::written_as(op, list, key_words(e), e.length, e.order, bound, e.seen_op());
    }

    bool matches(const Entry& e, const Key& key) const {
        return !e.generic() && e.length == key.words.size() &&
               same_words(arena_.data() + e.start, key.words.data(), e.length);
    }

    /// Starts loading the table slot where a lookup of `hash` begins (a batch of additions overlaps the
    /// cache misses of a large table this way).
    void prefetch(uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    /// Then the entry that slot names, and then that entry's key words: the lookup's later misses, each
    /// requested once the line before it has had time to arrive. Only the first slot of the probe is read.
    void prefetch_entry(uint64_t hash) const {
        if (slots_.empty()) return;
        const Slot& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.index >= 0 && slot.tag == tag_of(hash)) __builtin_prefetch(&entries[size_t(slot.index)]);
    }
    /// True when the slot names an entry of that tag: most likely a merge.
    bool prefetch_words(uint64_t hash) const {
        if (slots_.empty()) return false;
        const Slot& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.index < 0 || slot.tag != tag_of(hash)) return false;
        const Entry& e = entries[size_t(slot.index)];
        __builtin_prefetch(arena_.data() + e.start);
        // A merge into a stored Term reads it again, or only its coefficient's value where a check noted it.
        if (e.term) __builtin_prefetch(e.term.ptr());
        if (checked_run != 0)
            if (PyObject* checked = e.checked_value()) __builtin_prefetch(checked);
        // A merge into a shared entry reads its Cell (and the letters that follow it).
        if (e.cell) {
            __builtin_prefetch(e.cell.get());
            __builtin_prefetch(reinterpret_cast<const char*>(e.cell.get()) + 64);
        }
        return true;
    }

    /// The index of the entry under `key`, or -1.
    Py_ssize_t find(const Key& key) {
        for (;;) {
            if (slots_.empty()) return -1;
            const uint64_t before = stamp;
            const size_t mask = slots_.size() - 1;
            const uint32_t tag = tag_of(key.hash);
            bool restart = false;
            for (size_t s = key.hash & mask;; s = (s + 1) & mask) {
                const int32_t i = slots_[s].index;
                if (i == kEmptySlot) return -1;
                if (i == kDeletedSlot || slots_[s].tag != tag) continue;
                const Entry& e = entries[size_t(i)];
                if (key.native()) {
                    if (matches(e, key)) return i;
                    continue;
                }
                // Python's __eq__ runs only between keys of equal hashes, as in a dict.
                if (!e.generic() || e.extra->generic_hash != key.hash) continue;
                py::object held = e.generic();  // the comparison may run code that drops the entry
                const int r = PyObject_RichCompareBool(key.generic.ptr(), held.ptr(), Py_EQ);
                check_status(r);
                if (stamp != before) {
                    restart = true;
                    break;
                }
                if (r) return i;
            }
            if (!restart) return -1;
        }
    }

    /// Adds `term` under `key`, which must be absent, at the end (`pending` only for an owned term).
    void append(const Key& key, py::object term, bool owned = false, py::object pending = py::object()) {
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + key.words.size() >= size_t(UINT32_MAX))
            throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        const size_t length = key.native() ? key.words.size() : 0;
        Entry e;
        e.start = uint32_t(arena_.size());
        e.length = uint32_t(length);
        append_words(arena_, key.words.data(), length);
        e.term = std::move(term);
        e.order = key.native() ? key.written : 0;  // see Store::written_as
        e.set_generic(key.generic, key.hash);
        e.owned = owned;
        e.set_pending(std::move(pending));
        may_owe |= owned || bool(e.pending());
        entries.push_back(std::move(e));
        place(entries.size() - 1, key.hash);
        ++live;
        ++stamp;
    }

    /// Adds a packed entry under `key`, which must be absent, at the end. `term_words` are its letters in the
    /// term's own order, or null when that is the key's order.
    void append_packed(const Key& key, const Num& value, const uint64_t* term_words) {
        const size_t n = key.words.size();
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + n >= size_t(UINT32_MAX) ||
            order_arena_.size() + n >= size_t(UINT32_MAX))
            throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        // The words first: if their arrays cannot grow, no entry is left half made.
        const uint32_t start = uint32_t(arena_.size());
        append_words(arena_, key.words.data(), n);
        const uint32_t order = place_order(key.words.data(), term_words, n);
        Entry& e = entries.emplace_back();
        e.start = start;
        e.length = uint32_t(n);
        e.order = order;
        e.packed = true;
        e.set_value(value);
        place(entries.size() - 1, key.hash);
        ++live;
        ++packed;
        ++stamp;
    }

    /// The low half of each live entry's hash, by entry index, read off the table: all that a lookup or a
    /// table of up to 2^32 slots uses of a hash (a slot's home and its tag), for no hashing at all.
    std::vector<uint32_t> table_hashes() const {
        std::vector<uint32_t> out(entries.size(), 0);
        for (const Slot& slot : slots_)
            if (slot.index >= 0) out[size_t(slot.index)] = slot.tag;
        return out;
    }

    /// The words of entry e's native key.
    const uint64_t* key_words(const Entry& e) const { return arena_.data() + e.start; }

    /// The hash of entry i's key: computed again from its words (the entry does not keep it), or kept
    /// with the Python key.
    uint64_t hash_of(const Entry& e) const {
        return e.generic() ? e.extra->generic_hash : hash_words(arena_.data() + e.start, e.length);
    }

    /// The letters of an entry in its term's order (`scratch`: room for kInlineOrder words).
    const uint64_t* term_words(const Entry& e, uint64_t* scratch) const {
        return ordered_words(e, arena_.data() + e.start, order_arena_.data(), scratch);
    }

    /// Entry i, packed, gets the Term it stands for: an owned term from now on (one it shares with other
    /// pools, for a shared entry). The cell a shared entry lets go of goes to the caller.
    pool_api::CellRef unpack(size_t i, py::object term) {
        Entry& e = entries[i];
        e.term = std::move(term);
        e.owned = e.packed;
        may_owe |= e.owned;
        e.packed = false;
        --packed;
        return std::move(e.cell);
    }

    /// Entry i, packed, becomes shared: its Cell (made now, in `block` when given) is returned for another
    /// pool to hold.
    pool_api::CellRef share(size_t i, pool_api::CellBlock* block = nullptr) {
        Entry& e = entries[i];
        if (e.packed) {
            auto* cell = pool_api::Cell::create(e.value(), e.length, block);
            uint64_t scratch[kInlineOrder];
            const uint64_t* words = term_words(e, scratch);
            pool_api::Letter* letters = cell->letters();
            for (uint32_t k = 0; k < e.length; ++k) {
                letters[k].qubit = qubit_of(words[k]);
                letters[k].letter = uint32_t(letter_of(words[k]));
            }
            e.cell = pool_api::CellRef(cell);
            e.packed = false;
        }
        return e.cell;
    }

    /// One block for the Cells that share() would make for the packed entries `wanted(i)` selects; it holds
    /// none when they are few (each then gets an allocation of its own).
    template <class Wanted>
    CellBlockHold cell_block(const Wanted& wanted) const {
        // Too few unmade entries for a block: no pass over a store of stored Terms (a sum's) to find that.
        if (packed < kBlockCells) return CellBlockHold(nullptr);
        size_t cells = 0, letters = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].packed && wanted(i)) {
                ++cells;
                letters += entries[i].length;
            }
        return CellBlockHold(cells < kBlockCells ? nullptr : pool_api::CellBlock::make(cells, letters));
    }

    /// Whether every live entry is unmade (no Term made for it yet, a native key) with its qubits in
    /// [0, bound), or at least 0 when not `bounded`; with `made`, a stored Term with a native key and no
    /// pending coefficient passes too (its qubits are asked as it is read: see stored_term_holds).
    bool all_unmade_within(int64_t bound, bool bounded, bool made = false) const {
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            if ((e.cell && e.cell->made()) || e.generic()) return false;
            if (!e.unmade()) {
                if (!made || e.pending() || e.owned) return false;
                continue;
            }
            // An unmade entry's key has its qubits in ascending order: the first and the last say it all.
            if (e.length == 0) continue;
            if (qubit_of(arena_[e.start]) < 0 || (bounded && qubit_of(arena_[e.start + e.length - 1]) >= bound)) return false;
        }
        return true;
    }

    /// This store, empty, takes every live entry of `source` (all unmade, or stored Terms that add_term
    /// would store under the keys they have there) as a shared one, in order: what adding its terms one by
    /// one gives, since a pool's keys are distinct.
    void share_all_from(Store& source) {
        take_all_from(source, [](size_t, PyObject*&) { return true; }, 0);
    }
    /// share_all_from, where `holds(i, checked)` is asked for each live entry i of `source` as it comes:
    /// false at the first that does not hold, the entries taken so far left for the caller to clear. It
    /// may set `checked`, for the entry taken from i (Entry::set_checked). Leaves room for `more` entries.
    template <class Holds>
    bool take_all_from(Store& source, const Holds& holds, size_t more) {
        const bool same_places = begin_taking(source, more);
        const CellBlockHold block = source.cell_block([](size_t) { return true; });
        for (size_t i = 0; i < source.entries.size(); ++i) {
            if (!source.entries[i].live()) continue;
            PyObject* checked = nullptr;
            if (!holds(i, checked)) return false;
            Entry& e = take_key(source, source.entries[i], same_places);
            if (source.entries[i].term) {  // a stored Term: itself, as written (the same key words)
                e.term = source.entries[i].term;
                e.order = source.entries[i].order;
                if (checked != nullptr) e.set_checked(checked);
                ++live;
                continue;
            }
            e.cell = source.share(i, block.get());
            ++live, ++packed;
        }
        ++stamp;
        return true;
    }

    /// This store, empty, takes a copy of every live entry of `source` (all unmade), in order, as its own
    /// packed entry with value values[k] for the k-th (none zero): what adding copies of its terms one by
    /// one gives, since a pool's keys are distinct.
    void copy_all_from(const Store& source, const Num* values) {
        const bool same_places = begin_taking(source, 0);
        size_t k = 0;
        for (const Entry& from : source.entries) {
            if (!from.live()) continue;
            Entry& e = take_key(source, from, same_places);
            e.order = copied_order(source, from, e);
            e.packed = true;
            e.set_value(values[k++]);
        }
        live = packed = source.live;
        ++stamp;
    }

    /// Whether this store, empty, took the terms of `left` and then added those of `right` (each handed
    /// on uncopied, or, `negate`, as its negated copy): false, with nothing changed, when a term is made
    /// or a sum or negation is outside the model. Both must be all unmade (all_unmade_within). Keys of a
    /// pool are distinct, so adding one by one gives: left's terms in order, where right has one of the
    /// same key merged (the pool's own copy of left's term with the sum, in its place) or dropped at zero;
    /// then right's other terms, in order. No term is shared only to be merged a moment later, and no key
    /// is derived again from letters. (`left` and `right` may be one store.)
    bool combine_from(Store& left, Store& right, bool negate) {
        // Right's terms looked up in left, and every sum computed, before anything changes.
        std::vector<int32_t> partner(left.entries.size(), -1);
        std::vector<Num> sums(left.entries.size());
        // The low halves of left's hashes, where a lookup found its entry (that key's hash); the others are
        // read off left's table only when some entry was not found so.
        std::vector<uint32_t> left_hashes(left.entries.size());
        size_t matched = 0;
        // Right's live entries and their hashes first (a sequential pass), so that the lookups in left,
        // whose tables are often out of the cache by now, can be requested a few terms ahead.
        std::vector<std::pair<size_t, uint64_t>> lookups;
        lookups.reserve(right.live);
        const std::vector<uint32_t> right_hashes = right.table_hashes();
        for (size_t j = 0; j < right.entries.size(); ++j)
            if (right.entries[j].live()) lookups.emplace_back(j, right_hashes[j]);
        constexpr size_t kSlotAhead = 16, kEntryAhead = 10, kWordsAhead = 5;
        size_t unmatched = 0, words = 0;
        for (size_t k = 0; k < lookups.size(); ++k) {
            if (k + kSlotAhead < lookups.size()) left.prefetch(lookups[k + kSlotAhead].second);
            if (k + kEntryAhead < lookups.size()) left.prefetch_entry(lookups[k + kEntryAhead].second);
            if (k + kWordsAhead < lookups.size()) left.prefetch_words(lookups[k + kWordsAhead].second);
            const size_t j = lookups[k].first;
            const Entry& r = right.entries[j];
            // Right's value, negated for a difference (computed again where it is stored: a vector of them
            // cost a stalled store and reload of each).
            Num v = unmade_value(r);
            if (negate) {
                if (v.kind == Num::Int && v.i == INT64_MIN) return false;
                v = coefficients::neg(v);
            }
            const Py_ssize_t i = left.find_native(right.arena_.data() + r.start, r.length, lookups[k].second);
            if (i < 0) {
                ++unmatched;
                words += r.length;
                continue;
            }
            const Entry& held = left.entries[size_t(i)];
            try {
                sums[size_t(i)] = coefficients::add(unmade_value(held), v);
            } catch (coefficients::Unsupported&) {
                return false;
            }
            partner[size_t(i)] = int32_t(j);
            left_hashes[size_t(i)] = uint32_t(lookups[k].second);
            ++matched;
        }
        for (const Entry& e : left.entries) words += e.live() ? e.length : 0;
        const size_t most = left.live + unmatched;
        if (most >= size_t(INT32_MAX) || words >= size_t(UINT32_MAX)) throw std::bad_alloc();
        entries.reserve(most);
        arena_.reserve(words);
        slots_.assign(capacity_for(most), Slot{kEmptySlot, 0});
        used_ = 0;
        // The next entry of this store, with the key of `from` of `source`, whose hash is `hash`.
        const auto keyed = [&](const Store& source, const Entry& from, uint64_t hash) -> Entry& {
            Entry& e = entries.emplace_back();
            e.start = uint32_t(arena_.size());
            e.length = from.length;
            append_words(arena_, source.arena_.data() + from.start, from.length);
            place(entries.size() - 1, hash);
            return e;
        };
        const auto own_copy = [&](const Store& source, const Entry& from, uint64_t hash, const Num& value) {
            Entry& e = keyed(source, from, hash);
            e.order = copied_order(source, from, e);
            e.packed = true;
            e.set_value(value);
        };
        std::vector<uint8_t> merged(right.entries.size(), 0);
        for (size_t i = 0; i < left.entries.size(); ++i)
            if (partner[i] >= 0) merged[size_t(partner[i])] = 1;
        // The new table's slots, random places in a fresh table, are requested a few entries ahead too.
        constexpr size_t kPlaceAhead = 8;
        {
            if (matched != left.live) left_hashes = left.table_hashes();
            const std::vector<uint32_t>& hashes = left_hashes;
            const CellBlockHold block = left.cell_block([&](size_t i) { return partner[i] < 0; });
            for (size_t i = 0; i < left.entries.size(); ++i) {
                if (i + kPlaceAhead < left.entries.size()) prefetch(hashes[i + kPlaceAhead]);
                const Entry& from = left.entries[i];
                if (!from.live()) continue;
                if (partner[i] < 0) {
                    keyed(left, from, hashes[i]).cell = left.share(i, block.get());
                } else if (!coefficients::is_zero(sums[i])) {
                    own_copy(left, from, hashes[i], sums[i]);
                }
            }
        }
        const CellBlockHold block = right.cell_block([&](size_t j) { return !negate && !merged[j]; });
        for (size_t k = 0; k < lookups.size(); ++k) {
            if (k + kPlaceAhead < lookups.size()) prefetch(lookups[k + kPlaceAhead].second);
            const auto [j, hash] = lookups[k];
            if (merged[j]) continue;
            const Entry& from = right.entries[j];
            if (negate) own_copy(right, from, hash, coefficients::neg(unmade_value(from)));
            else keyed(right, from, hash).cell = right.share(j, block.get());
        }
        live = packed = entries.size();
        ++stamp;
        return true;
    }

    /// The value of each live entry (all unmade) in order, with the value `other` holds under its key:
    /// false as soon as `other` holds none.
    bool pair_values(const Store& other, std::vector<std::pair<Num, Num>>& out) const {
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            const Py_ssize_t j = other.find_native(arena_.data() + e.start, e.length, hash_of(e));
            if (j < 0) return false;
            const Entry& o = other.entries[size_t(j)];
            out.emplace_back(unmade_value(e), unmade_value(o));
        }
        return true;
    }

    /// The index of the entry under the native key of these words and hash, or -1 (a store of native keys
    /// only, such as an all-unmade one).
    Py_ssize_t find_native(const uint64_t* words, size_t n, uint64_t hash) const {
        if (slots_.empty()) return -1;
        const size_t mask = slots_.size() - 1;
        const uint32_t tag = tag_of(hash);
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            const int32_t i = slots_[s].index;
            if (i == kEmptySlot) return -1;
            if (i == kDeletedSlot || slots_[s].tag != tag) continue;
            const Entry& e = entries[size_t(i)];
            if (!e.generic() && e.length == n && same_words(arena_.data() + e.start, words, n))
                return i;
        }
    }

    /// This store, empty, takes the components of a Pauli decomposition on `qubits` qubits: component i
    /// (kept[i] set; never 0, the identity) as a packed term with value (re_im[2i], re_im[2i + 1]) of `kind`
    /// and the letters of i's base-4 digits, most significant first, on qubits 0, 1, ... (I dropped). The
    /// components are distinct terms, so none is looked up: each is appended, and the table is filled last,
    /// in the order of its slots, which keeps a table far larger than the cache from costing a miss per term.
    static constexpr unsigned kTailQubits = 5;
    /// The base-4 digits of i that are not 0, counted without a popcount instruction (the build targets
    /// plain x86-64, where __builtin_popcountll is a library call).
    static unsigned non_identity_digits(uint64_t i) {
        uint64_t x = (i | (i >> 1)) & 0x5555555555555555ULL;  // a digit's low bit, set when it is not 0
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
        return unsigned((x * 0x0101010101010101ULL) >> 56);
    }
    void take_components(unsigned qubits, const double* re_im, const uint8_t* kept, size_t count, Num::Kind kind) {
        static constexpr uint32_t kCode[4] = {'I', 'X', 'Y', 'Z'};
        size_t n = 0, words = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!kept[i]) continue;
            ++n;
            words += non_identity_digits(uint64_t(i));
        }
        if (n >= size_t(INT32_MAX) || words >= size_t(UINT32_MAX)) throw std::bad_alloc();
        entries.reserve(n);
        const size_t first_word = arena_.size();
        arena_.resize(first_word + words);  // left unwritten (the allocator's default-initialisation)
        uint64_t* out = arena_.data() + first_word;
        // A key is the words of its leading digits, the same for a run of 4**tail components, then those of
        // its last `tail` digits: their words and their share of the hash are made once per digit pattern.
        const unsigned tail = qubits < kTailQubits ? qubits : kTailQubits;
        struct Pattern {
            uint64_t words[kTailQubits];
            uint64_t share, power;  // hash_fold(0, words), and F^count
            uint32_t count;
        };
        const size_t patterns = size_t(1) << (2 * tail);
        std::vector<Pattern> table(patterns);
        for (size_t d = 0; d < patterns; ++d) {
            Pattern& t = table[d];
            t.count = 0;
            t.power = 1;
            for (unsigned q = 0; q < tail; ++q) {
                const unsigned digit = unsigned(d >> (2 * (tail - 1 - q))) & 3u;
                if (digit == 0) continue;
                t.words[t.count++] = pair_word(int64_t(qubits - tail + q), kCode[digit]);
                t.power *= kHashFactor;
            }
            t.share = hash_fold(0, t.words, t.count);
        }
        // The low half of a hash is all that placing a slot reads (tag_of).
        buffers::Buffer<uint32_t> hashes;
        hashes.reserve(n);
        std::vector<uint64_t> head;
        for (size_t first = 0; first < count; first += patterns) {
            head.clear();
            for (unsigned q = 0; q < qubits - tail; ++q) {
                const unsigned digit = unsigned(first >> (2 * (qubits - 1 - q))) & 3u;
                if (digit != 0) head.push_back(pair_word(int64_t(q), kCode[digit]));
            }
            const uint64_t head_state = hash_fold(kHashSeed, head.data(), head.size());
            for (size_t d = 0; d < patterns; ++d) {
                const size_t i = first + d;
                if (!kept[i]) continue;
                const Pattern& t = table[d];
                Entry& e = entries.emplace_back();
                e.start = uint32_t(out - arena_.data());
                for (const uint64_t w : head) *out++ = w;
                for (uint32_t w = 0; w < t.count; ++w) *out++ = t.words[w];
                e.length = uint32_t(out - arena_.data()) - e.start;
                e.order = kKeyOrder;
                e.packed = true;
                Num v;
                v.kind = kind;
                v.re = re_im[2 * i];
                v.im = kind == Num::NpComplex ? re_im[2 * i + 1] : 0.0;
                e.set_value(v);
                hashes.push_back(tag_of(hash_finish(head_state * t.power + t.share, e.length)));
            }
        }
        fill_table(hashes.data(), n);
        live = packed = n;
        ++stamp;
    }

    /// Adds a shared entry holding `cell` under `key`, which must be absent, at the end.
    void append_cell(const Key& key, const pool_api::CellRef& cell) {
        const size_t n = key.words.size();
        if (entries.size() >= size_t(INT32_MAX) || arena_.size() + n >= size_t(UINT32_MAX)) throw std::bad_alloc();
        if ((used_ + 1) * 2 > slots_.size()) grow(capacity_for(live + 1));
        Entry e;
        e.start = uint32_t(arena_.size());
        e.length = uint32_t(n);
        arena_.insert(arena_.end(), key.words.data(), key.words.data() + n);
        e.cell = cell;
        entries.push_back(std::move(e));
        place(entries.size() - 1, key.hash);
        ++live;
        ++packed;
        ++stamp;
    }

    /// Term entry i becomes a packed one (a merge's fresh copy, with the term's letters `term_words` in its
    /// own order, or null for the key's); its references go to the caller.
    Entry pack(size_t i, const Num& value, const uint64_t* term_words) {
        Entry& e = entries[i];
        if (term_words != nullptr && order_arena_.size() + e.length >= size_t(UINT32_MAX)) throw std::bad_alloc();
        Entry out;
        out.term = std::move(e.term);
        out.extra = std::move(e.extra);
        if (out.extra && out.extra->generic) e.set_generic(out.extra->generic, out.extra->generic_hash);  // the key stays
        forget_unmade(e, out);
        e.owned = false;
        e.order = place_order(arena_.data() + e.start, term_words, e.length);
        e.set_value(value);
        e.packed = true;
        ++packed;
        ++stamp;
        return out;
    }

    /// Shared entry i becomes the pool's own packed entry with coefficient `value` (a merge's fresh copy);
    /// the cell it lets go of goes to the caller.
    pool_api::CellRef repack(size_t i, const Num& value) {
        Entry& e = entries[i];
        if (order_arena_.size() + e.length >= size_t(UINT32_MAX)) throw std::bad_alloc();
        e.order = cell_order(e, *e.cell.get());
        e.set_value(value);
        e.packed = true;
        ++stamp;
        return std::move(e.cell);
    }

    /// Takes entry i out (its references go to the caller).
    Entry remove(size_t i) {
        const size_t mask = slots_.size() - 1;
        size_t s = hash_of(entries[i]) & mask;
        while (slots_[s].index != int32_t(i)) s = (s + 1) & mask;
        slots_[s].index = kDeletedSlot;
        if (entries[i].unmade()) --packed;
        Entry out = std::move(entries[i]);
        entries[i].packed = false;
        entries[i].cell = pool_api::CellRef();
        --live;
        ++holes_;
        ++stamp;
        if (holes_ > 16 && holes_ > live) compact();
        return out;
    }

    /// Puts `term` in entry i, in place; the old term and element go to the caller.
    Entry replace(size_t i, py::object term, bool owned = false, py::object pending = py::object()) {
        Entry out;
        out.term = std::move(entries[i].term);
        out.extra = std::move(entries[i].extra);
        if (out.extra && out.extra->generic) entries[i].set_generic(out.extra->generic, out.extra->generic_hash);  // the key stays
        forget_unmade(entries[i], out);
        entries[i].drop_checked();  // it was of the old Term
        entries[i].term = std::move(term);
        entries[i].owned = owned;
        entries[i].set_pending(std::move(pending));
        may_owe |= owned || bool(entries[i].pending());
        return out;
    }

    /// Room for n more entries (and `words` more key words), so a batch of additions does not grow the
    /// vectors step by step.
    void reserve(size_t n, size_t words = 0) {
        entries.reserve(entries.size() + n);
        arena_.reserve(arena_.size() + (words != 0 ? words : 4 * n));
        // Into a store that holds terms already, many may merge (a commutator's): the table grows when
        // it must, not ahead of it.
        if (live == 0) reserve_keys(n);
    }
    /// Room in the table for n more keys.
    void reserve_keys(size_t n) {
        if ((used_ + n) * 2 > slots_.size()) grow(capacity_for(live + n));
    }

    /// Every stored term is about to be handed out: none is the pool's alone any more (settle first).
    void disown() {
        for (Entry& e : entries) e.owned = false;
    }

    /// Empties the store (the stale flag stays); the entries go to the caller.
    Buffer<Entry> clear() {
        Buffer<Entry> out;
        out.swap(entries);
        arena_.clear();
        order_arena_.clear();
        slots_.clear();
        live = used_ = holes_ = packed = 0;
        ++stamp;
        ++layout;
        return out;
    }

    std::vector<py::object> live_terms() const {
        std::vector<py::object> out;
        out.reserve(live);
        for (const Entry& e : entries)
            if (e.term) out.push_back(e.term);  // packed ones are unpacked first
        return out;
    }

    Snapshot snapshot() const {
        Snapshot out;
        out.entries.reserve(live);
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            out.entries.push_back(e);
            out.entries.back().start = uint32_t(out.arena.size());
            out.arena.insert(out.arena.end(), arena_.begin() + e.start, arena_.begin() + e.start + e.length);
            if (arena_order(e)) {
                out.entries.back().order = uint32_t(out.order.size());
                out.order.insert(out.order.end(), order_arena_.begin() + e.order, order_arena_.begin() + e.order + e.length);
            }
        }
        return out;
    }

    int traverse(visitproc visit, void* arg) const {
        for (const Entry& e : entries) {
            Py_VISIT(e.term.ptr());
            if (e.extra) {
                Py_VISIT(e.extra->element.ptr());
                Py_VISIT(e.extra->generic.ptr());
                Py_VISIT(e.extra->pending.ptr());
            }
            if (e.cell && e.cell->made()) Py_VISIT(e.cell->terms.back().ptr());  // this holder's reference
        }
        return 0;
    }

  private:
    /// Before this empty store takes the live entries of `source` in order: without holes in `source` the
    /// entries keep their places, so its key words and table are copied as they are (true); otherwise
    /// there is room for them, each then placed as it comes (false).
    /// Room is left for `more` entries after them, about four words each: the table is made that large
    /// now, not grown from the source's size.
    bool begin_taking(const Store& source, size_t more) {
        entries.reserve(source.live + more);
        const size_t capacity = capacity_for(source.live + more);
        if (source.holes_ == 0) {
            arena_.reserve(source.arena_.size() + 4 * more);
            arena_.assign(source.arena_.begin(), source.arena_.end());
            if (capacity <= source.slots_.size()) {
                slots_ = source.slots_;
                used_ = source.used_;
            } else {
                slots_.assign(capacity, Slot{kEmptySlot, 0});
                place_from(source.slots_);
            }
            return true;
        }
        size_t words = 0;
        for (const Entry& e : source.entries) words += e.live() ? e.length : 0;
        arena_.reserve(words + 4 * more);
        rehash(capacity);
        return false;
    }
    /// The next entry, taken from `from` of `source`: its key (words and table slot), nothing else yet.
    Entry& take_key(const Store& source, const Entry& from, bool same_places) {
        Entry& e = entries.emplace_back();
        e.length = from.length;
        if (same_places) {
            e.start = from.start;
            return e;
        }
        e.start = uint32_t(arena_.size());
        arena_.insert(arena_.end(), source.arena_.begin() + from.start, source.arena_.begin() + from.start + from.length);
        place(entries.size() - 1, source.hash_of(from));
        return e;
    }

    /// The `order` of entry e of this store, a packed copy of `from` of `source` under the same key words:
    /// the order of from's term.
    uint32_t copied_order(const Store& source, const Entry& from, const Entry& e) {
        if (!from.packed) return cell_order(e, *from.cell.get());  // shared: the Cell keeps the term's order
        return arena_order(from) ? place_order(arena_.data() + e.start, source.order_arena_.data() + from.order, e.length)
                                 : from.order;  // the key's order, or coded against the same key words
    }

    /// The `order` of entry e, packed from `cell` (the term's letters, in its order).
    uint32_t cell_order(const Entry& e, const pool_api::Cell& cell) {
        KeyWords term_words;  // inline for the usual lengths: a merge allocates nothing
        uint64_t* words = term_words.reset(e.length);
        const pool_api::Letter* letters = cell.letters();
        for (size_t k = 0; k < e.length; ++k) words[k] = pair_word(letters[k].qubit, letters[k].letter);
        const bool key_order = std::equal(words, words + e.length, arena_.begin() + e.start);
        return place_order(arena_.data() + e.start, key_order ? nullptr : words, e.length);
    }

    /// The `order` of a packed entry whose key words are `key_words`, its term's words `term_words` (null
    /// when they are in the key's order); a long term's words go to the order arena.
    uint32_t place_order(const uint64_t* key_words, const uint64_t* term_words, size_t n) {
        if (term_words == nullptr) return kKeyOrder;
        if (n <= kInlineOrder) return inline_order(key_words, term_words, n);
        const uint32_t at = uint32_t(order_arena_.size());
        append_words(order_arena_, term_words, n);
        return at;
    }

    /// An entry about to hold something else lets go of its packed form (its Cell goes to `out`).
    void forget_unmade(Entry& e, Entry& out) {
        if (!e.unmade()) return;
        out.cell = std::move(e.cell);
        e.packed = false;
        --packed;
    }

    Buffer<uint64_t> arena_;
    Buffer<uint64_t> order_arena_;  // packed entries' letters in their terms' order, where it differs
    Buffer<Slot> slots_;  // a power of two long
    size_t used_ = 0;             // slots not empty
    size_t holes_ = 0;            // removed entries still in `entries`

    static size_t capacity_for(size_t n) {
        size_t capacity = 8;
        while (capacity < 2 * n) capacity *= 2;
        return capacity;
    }


    /// A new table holding entries 0 .. n - 1, whose tags are tags[0 .. n - 1] (a store built whole). The
    /// entries are sorted by home slot (by stretch of the table, then by slot within each stretch, each
    /// sort small enough for the cache) and laid down in that order, each at its home or just past the
    /// one before: the table inserting them in that order would make, written front to back with no
    /// probing. The few pushed past the end wrap around, placed as usual.
    void fill_table(const uint32_t* tags, size_t n) {
        slots_.assign(capacity_for(n), Slot{kEmptySlot, 0});
        const size_t mask = slots_.size() - 1;
        unsigned shift = 0;
        while ((slots_.size() >> shift) > 512) ++shift;
        const size_t stretch = size_t(1) << shift;
        std::vector<uint32_t> starts((slots_.size() >> shift) + 1, 0);
        Buffer<Slot> order(n);  // index and tag, grouped by stretch
        for (size_t k = 0; k < n; ++k) ++starts[((tags[k] & mask) >> shift) + 1];
        for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        for (size_t k = 0; k < n; ++k) order[starts[(tags[k] & mask) >> shift]++] = Slot{int32_t(k), tags[k]};
        // starts[b] is now where stretch b + 1 begins in `order`.
        std::vector<uint32_t> counts(stretch + 1);
        std::vector<Slot> sorted;
        std::vector<Slot> wrapped;
        size_t next = 0;  // the first slot not yet taken by the sorted pass
        for (size_t b = 0, from = 0; b + 1 < starts.size(); from = starts[b], ++b) {
            const size_t to = starts[b];
            if (from == to) continue;
            std::fill(counts.begin(), counts.end(), 0u);
            for (size_t k = from; k < to; ++k) ++counts[(order[k].tag & (stretch - 1)) + 1];
            for (size_t j = 1; j <= stretch; ++j) counts[j] += counts[j - 1];
            sorted.resize(to - from);
            for (size_t k = from; k < to; ++k) sorted[counts[order[k].tag & (stretch - 1)]++] = order[k];
            for (const Slot& slot : sorted) {
                const size_t home = slot.tag & mask;
                const size_t at = home > next ? home : next;
                if (at > mask) {
                    wrapped.push_back(slot);
                    continue;
                }
                slots_[at] = slot;
                next = at + 1;
            }
        }
        used_ = n - wrapped.size();
        for (const Slot& slot : wrapped) place(size_t(slot.index), slot.tag);
    }

    void place(size_t i, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t s = hash & mask;
        while (slots_[s].index >= 0) s = (s + 1) & mask;
        if (slots_[s].index == kEmptySlot) ++used_;
        slots_[s] = Slot{int32_t(i), tag_of(hash)};
    }

    /// A new table for the entries, their hashes computed afresh (after their indices changed).
    void rehash(size_t capacity) {
        slots_.assign(capacity, Slot{kEmptySlot, 0});
        used_ = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].live()) place(i, hash_of(entries[i]));
    }
    /// Into this store's table, fresh (all slots empty) and larger than `table`, the entries that the slots
    /// of `table` name, placed again from their tags: no key is read.
    void place_from(const Buffer<Slot>& table) {
        used_ = 0;
        for (const Slot& slot : table)
            if (slot.index >= 0) place(size_t(slot.index), slot.tag);
    }
    /// A larger table for the same entries, allocated before the old one is let go of: a failed allocation
    /// leaves the store as it was.
    void grow(size_t capacity) {
        const Buffer<Slot> old = std::exchange(slots_, Buffer<Slot>(capacity, Slot{kEmptySlot, 0}));
        place_from(old);
    }

    /// Closes the holes. Everything that can throw happens before the first entry moves.
    void compact() {
        Buffer<uint64_t> arena, order_arena;
        arena.reserve(arena_.size());
        Buffer<Entry> kept;
        kept.reserve(live);
        Buffer<uint32_t> starts, orders;
        starts.reserve(live);
        orders.reserve(live);
        for (const Entry& e : entries) {
            if (!e.live()) continue;
            starts.push_back(uint32_t(arena.size()));
            arena.insert(arena.end(), arena_.begin() + e.start, arena_.begin() + e.start + e.length);
            orders.push_back(e.order);
            if (arena_order(e)) {
                orders.back() = uint32_t(order_arena.size());
                order_arena.insert(order_arena.end(), order_arena_.begin() + e.order,
                                   order_arena_.begin() + e.order + e.length);
            }
        }
        size_t k = 0;
        for (Entry& e : entries) {
            if (!e.live()) continue;
            e.order = orders[k];
            e.start = starts[k++];
            kept.push_back(std::move(e));
        }
        entries.swap(kept);
        arena_.swap(arena);
        order_arena_.swap(order_arena);
        holes_ = 0;
        rehash(capacity_for(live));
        ++layout;
    }
};
