// The tests' way into the contract index learner's state: the learner names this
// struct as a friend. Tests that set a table up by hand (the card load, the index file,
// the subscriptions) write through it; tests of the rules drive the learner's own
// interface instead.
#pragma once

#include "ContractIndexLearner.h"

struct GfexContractIndexTestAccess {
    using L = Vemo_Kel::CContractIndexLearner;

    static auto& Table(L& l) { return l.m_GfexInsTable; }
    static auto& LastFlag(L& l) { return l.m_lastFlag; }
    static auto& MaxContractNo(L& l) { return l.m_maxContractNo; }
    static auto& LastFieldTime(L& l) { return l.m_snapContractIndexStart; }
    static uint32_t Pass(const L& l) { return l.m_pass; }
};
