// What the snapshot phase keeps true whatever the card delivers, checked by the fuzz
// targets of the decoder and of the TCP handler. Every check aborts the process, which
// libFuzzer and the replay take as a failure.
#pragma once

#include <cstdlib>
#include <cstring>

#include "../tests/support/session_access.h"

namespace gfex_fuzz {

// A record handed to the application: a contract number inside the table, a name
// (never an empty one: a quote of a contract the index does not name is discarded),
// terminated texts, no update flag. The copy reads every byte of the record.
inline void CheckSnapshotRecord(const VemoGfexL1MdType& md) {
    VemoGfexL1MdType copy;
    std::memcpy(&copy, &md, sizeof(copy));
    if (copy.contract_no >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 || copy.update_flag != 0 ||
        strnlen(copy.contract_name, sizeof(copy.contract_name)) == sizeof(copy.contract_name) ||
        copy.contract_name[0] == '\0' || strnlen(copy.send_time, sizeof(copy.send_time)) == sizeof(copy.send_time)) {
        std::abort();
    }
}

// The learner's counts agree with each other, with the table's size and with its
// completion flag.
inline void CheckIndexState(const Vemo_Kel::CContractIndexLearner& index) {
    if (index.MaxContractNo() >= Vemo_Kel::CONTRACT_NO_MAX_LEVEL1 || (index.Flags() & ~15) != 0 ||
        index.QuotedCount() > index.NamedCount() ||
        (index.NamedCount() > 0 && index.NamedCount() > index.MaxContractNo() + 1) ||
        index.IsComplete() != ((index.Flags() & Vemo_Kel::SNAP_INDEX_COMPLETE) != 0)) {
        std::abort();
    }
}

}  // namespace gfex_fuzz
