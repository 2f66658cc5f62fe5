// GoogleTest fixture: a fresh virtual card per test, under a prefix of its own, so that
// tests run in parallel (and one after another in one process) without sharing a card.
// The stand-in hardware library of the same process finds the card by its index, as the
// drivers would find a real one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vcard/card.h"

namespace vcard {

class CardTest : public ::testing::Test {
protected:
    // Override to change the card's options; the prefix is filled in by the fixture.
    virtual CardOptions Options() const { return {}; }
    virtual uint32_t CardIndex() const { return 0; }

    void SetUp() override {
        prefix_ = UniqueShmPrefix();
        ASSERT_TRUE(SetShmPrefix(prefix_.c_str()));
        CardOptions options = Options();
        options.prefix = prefix_;
        std::string error;
        card_ = Card::Create(CardIndex(), options, &error);
        ASSERT_NE(card_, nullptr) << error;
    }

    void TearDown() override {
        card_.reset();
        SetShmPrefix(nullptr);
    }

    Card& card() { return *card_; }
    const std::string& prefix() const { return prefix_; }

    std::unique_ptr<Card> card_;

private:
    std::string prefix_;
};

}  // namespace vcard
