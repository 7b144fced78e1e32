/*
 * Attaches to the running process and takes a snapshot of it on construction, then hands out that
 * snapshot and its memory for a test to read.
 */
#pragma once

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

// A snapshot of this process, taken once the test has laid out what it is to read.
class OwnSnapshot {
public:
    OwnSnapshot()
        : m_process(Zor::Corpse::Process::create(getpid()))
    {
        // Expectations rather than assertions, which cannot return from a constructor; a test
        // therefore asserts isValid() itself before it reads.
        EXPECT_TRUE(m_process->attach()) << "attaching to this process needs the right to trace it";
        m_snapshot = std::make_unique<Zor::Corpse::Snapshot>(m_process);
        EXPECT_TRUE(m_snapshot->isValid());
    }
    OwnSnapshot(const OwnSnapshot&) = delete;
    OwnSnapshot& operator=(const OwnSnapshot&) = delete;

    bool isValid() const { return m_snapshot->isValid(); }
    Zor::Corpse::Snapshot& snapshot() { return *m_snapshot; }
    Zor::Corpse::Memory& memory() { return m_snapshot->memory(); }

private:
    RefPtr<Zor::Corpse::Process> m_process;
    std::unique_ptr<Zor::Corpse::Snapshot> m_snapshot;
};
