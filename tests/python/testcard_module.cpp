// _gfexmd_testcard: what the Python tests need of the virtual card and its exchange,
// and nothing of the module under test.
//
//   Card()             a fresh card 0 under a prefix of its own, which becomes this
//                      process's prefix, so that a session started here finds it;
//                      push(channel, type, payload) and push_records(channel, rows)
//                      put card messages into a channel's ring as the FPGA would
//   Market(seed, n)    the exchange model of the card daemon (gfex_simcard) for the
//                      same seed and contract count: its contracts, the records a
//                      correct card delivers at the opening, and those of the first
//                      updates of each feed
//
// Records come back as uint8 arrays of shape (count, record size), so that a test
// views them through the dtypes it checks rather than through this module's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FpgaStructCommon.h"
#include "VemoGfexMdStruct.h"
#include "vcard/card.h"
#include "vcard/exchange_model.h"

namespace py = pybind11;

namespace {

class Card {
public:
    Card() : m_prefix(vcard::UniqueShmPrefix()) {
        if (!vcard::SetShmPrefix(m_prefix.c_str())) {
            throw std::runtime_error("unusable prefix " + m_prefix);
        }
        vcard::CardOptions options;
        options.prefix = m_prefix;
        std::string error;
        m_card = vcard::Card::Create(0, options, &error);
        if (!m_card) {
            throw std::runtime_error("cannot create card 0 under " + m_prefix + ": " + error);
        }
    }

    const std::string& Prefix() const { return m_prefix; }

    // "delivered", "dropped" (ring full) or "rejected" (no such channel, too long).
    std::string Push(uint32_t channel, uint16_t type, const py::bytes& payload) {
        const std::string bytes = payload;
        const vcard::PushResult r =
            Get().PushMessage(channel, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return r == vcard::PushResult::kDelivered ? "delivered" : r == vcard::PushResult::kDropped ? "dropped"
                                                                                                     : "rejected";
    }

    // Each row of a (count, 101) or (count, 228) uint8 array as one Level-1 or best
    // Level-2 message; the number delivered.
    size_t PushRecords(uint32_t channel, const py::array_t<uint8_t, py::array::c_style>& rows) {
        if (rows.ndim() != 2 || (rows.shape(1) != sizeof(VemoGfexL1MdType) && rows.shape(1) != sizeof(VemoGfexL2MdType))) {
            throw py::value_error("rows of 101 (Level-1) or 228 (Level-2) bytes");
        }
        const auto size = static_cast<uint32_t>(rows.shape(1));
        const uint16_t type = size == sizeof(VemoGfexL1MdType) ? Vemo_Kel::DMA_LEVEL1_DATA : Vemo_Kel::DMA_LEVEL2_BEST;
        size_t delivered = 0;
        for (py::ssize_t k = 0; k < rows.shape(0); ++k) {
            delivered += Get().PushMessage(channel, type, rows.data(k, 0), size) == vcard::PushResult::kDelivered;
        }
        return delivered;
    }

    uint64_t PendingBytes(uint32_t channel) const { return m_card ? m_card->A2cPendingBytes(channel) : 0; }

    void Close() { m_card.reset(); }

private:
    vcard::Card& Get() {
        if (!m_card) {
            throw py::value_error("the card is closed");
        }
        return *m_card;
    }

    std::string m_prefix;
    std::unique_ptr<vcard::Card> m_card;
};

template <typename Record>
py::array_t<uint8_t> Rows(const std::vector<Record>& records) {
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(records.size()), static_cast<py::ssize_t>(sizeof(Record))});
    if (!records.empty()) {
        std::memcpy(out.mutable_data(), records.data(), records.size() * sizeof(Record));
    }
    return out;
}

// Keeps what a correct card delivers for each update, in the order of the feeds.
class Recorder final : public vcard::ExchangeSink {
public:
    explicit Recorder(const vcard::ExchangeModel& model) : m_model(model) {}
    void OnSnapshotFrame(std::span<const uint8_t>) override {}
    void OnLevel1(const vcard::FeedAddress&, const vcard::Level1Update& u) override {
        level1.push_back(m_model.ExpectedLevel1Record(u.contract));
    }
    void OnLevel2(const vcard::FeedAddress&, const vcard::Level2Update& u) override { level2.push_back(u.record); }

    std::vector<VemoGfexL1MdType> level1;
    std::vector<VemoGfexL2MdType> level2;

private:
    const vcard::ExchangeModel& m_model;
};

class Market {
public:
    Market(uint64_t seed, uint32_t contracts) : m_model(Options(seed, contracts)) {}

    py::list Contracts() const {
        py::list out;
        for (const vcard::ContractInfo& c : m_model.Contracts()) {
            py::dict d;
            d["number"] = c.number;
            d["name"] = c.name;
            d["cls"] = c.cls == vcard::ContractClass::kFuture   ? "future"
                       : c.cls == vcard::ContractClass::kOption ? "option"
                                                                : "spread";
            d["arbitrage"] = c.arbitrage;
            d["trade_date"] = c.tradeDate;
            d["rise_limit"] = c.riseLimit;
            d["fall_limit"] = c.fallLimit;
            d["last_clear_price"] = c.lastClearPrice;
            d["last_close"] = c.lastClose;
            d["init_open_interest"] = c.initOpenInterest;
            out.append(std::move(d));
        }
        return out;
    }

    // The record of every contract before any update, by contract number.
    py::array_t<uint8_t> OpeningRecords() const {
        std::vector<VemoGfexL1MdType> records;
        for (uint32_t n = 0; n < m_model.ContractCount(); ++n) {
            records.push_back(m_model.ExpectedLevel1Record(n));
        }
        return Rows(records);
    }

    // The next updates of both feeds, as the card daemon emits them with one rate for
    // both: Level-1 then Level-2 at each step (their due times tie, and the model takes
    // Level-1 first). Level-2 quotes are built from the Level-1 state, so the order
    // matters; snapshot frames change neither feed.
    py::tuple Run(uint64_t level1Ticks, uint64_t level2Ticks) {
        Recorder rec(m_model);
        for (uint64_t k = 0; k < level1Ticks || k < level2Ticks; ++k) {
            if (k < level1Ticks) {
                m_model.EmitLevel1Ticks(1, rec);
            }
            if (k < level2Ticks) {
                m_model.EmitLevel2Ticks(1, rec);
            }
        }
        return py::make_tuple(Rows(rec.level1), Rows(rec.level2));
    }

private:
    // The daemon's market: only the seed and the contract count differ from the
    // model's defaults.
    static vcard::ExchangeOptions Options(uint64_t seed, uint32_t contracts) {
        vcard::ExchangeOptions o;
        o.seed = seed;
        o.contractCount = contracts;
        o.level1TicksPerSecond = 0;
        o.level2TicksPerSecond = 0;
        o.snapshotFramesPerSecond = 0;
        return o;
    }

    vcard::ExchangeModel m_model;
};

}  // namespace

PYBIND11_MODULE(_gfexmd_testcard, m) {
    m.doc() = "The virtual card and its exchange model, for the tests of gfexmd.";
    m.attr("LEVEL1_DATA") = static_cast<int>(Vemo_Kel::DMA_LEVEL1_DATA);
    m.attr("LEVEL1_EVENT") = static_cast<int>(Vemo_Kel::DMA_LEVEL1_EVENT);
    m.attr("RAW0_DATA") = static_cast<int>(Vemo_Kel::DMA_RAW0_DATA);
    m.attr("LEVEL2_ARBI") = static_cast<int>(Vemo_Kel::DMA_LEVEL2_ARBI);
    m.attr("LEVEL2_BEST") = static_cast<int>(Vemo_Kel::DMA_LEVEL2_BEST);

    py::class_<Card>(m, "Card")
        .def(py::init<>())
        .def_property_readonly("prefix", &Card::Prefix)
        .def("push", &Card::Push, py::arg("channel"), py::arg("type"), py::arg("payload"))
        .def("push_records", &Card::PushRecords, py::arg("channel"), py::arg("rows"))
        .def("pending_bytes", &Card::PendingBytes, py::arg("channel"))
        .def("close", &Card::Close);

    py::class_<Market>(m, "Market")
        .def(py::init<uint64_t, uint32_t>(), py::arg("seed"), py::arg("contracts"))
        .def("contracts", &Market::Contracts)
        .def("opening_records", &Market::OpeningRecords)
        .def("run", &Market::Run, py::arg("level1_ticks"), py::arg("level2_ticks"));
}
