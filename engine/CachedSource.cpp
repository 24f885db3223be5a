// CachedSource: LocalCache in front of an origin, driven from a reader's
// reads on the caller's thread.

#include "CachedSource.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

namespace localcache_engine {

namespace {

// A read that waits for the origin looks at the interrupt callback this often:
// half the 0.1 s a player's stop may take, for a stop that comes with no
// wakeUp() (during open(), before the player holds the source).
constexpr double kInterruptSeconds = 0.05;
// Reads that memory or the cache serve move the transfers in flight on at
// most this often: a replay's check is answered and streams drain while the
// reader does not wait, at a cost no reader feels.
constexpr double kPollSeconds = 0.005;

}  // namespace

std::unique_ptr<CachedSource> CachedSource::open(const std::string& url,
                                                 std::unique_ptr<Origin> origin,
                                                 const Options& options, OpenResult* result,
                                                 std::string* error) {
    std::unique_ptr<CachedSource> io(new CachedSource());
    io->mOptions = options;
    io->mSecrets = UrlSecrets(url);
    io->mOrigin = std::move(origin);
    io->mOrigin->setSink(io.get());
    *result = io->start(url, error);
    if (*result == OpenResult::kOk || *result == OpenResult::kIgnoresRanges) return io;
    return nullptr;
}

OpenResult CachedSource::start(const std::string& url, std::string* error) {
    mUri = url;
    mKey = android::calculateKey(url);
    // What the cache's index says of this content; loading only reads the file.
    int64_t indexedLength = -1;
    std::set<uint64_t> indexed;
    {
        android::CachedContentIndex index;
        index.load();
        for (const auto& entry : index.getContents()) indexed.insert(entry.first);
        const android::CachedContent* content = index.getContent(mKey);
        if (content != nullptr) indexedLength = content->getSize();
    }
    mValidators.load();
    mValidators.keepOnly(indexed);
    Validator stored;
    bool haveStored = mValidators.get(mKey, &stored);

    std::string why;
    int64_t from = 0;
    int64_t to = -1;
    bool replay = false;
    bool conditional = false;
    if (indexedLength > 0) {
        mLength = indexedLength;
        mCache.reset(new android::LocalCache(android::String8(url.c_str(), url.size()),
                                             indexedLength));
        const android::CachedContent* content = mCache->getContent();
        if (content == nullptr || content->getSize() != indexedLength) {
            *error = "the cache could not take this content";
            // The cache's files stay as they were.
            android::LocalCache::abandon(mCache.release());
            return OpenResult::kLengthMismatch;
        }
        noteCacheOpened();
        if (haveStored) {
            mValidator = stored;
            mValidatorKnown = mValidatorSaved = true;
        }
        // Bytes the validator cannot vouch for wait for the first answer.
        replay = haveStored && content->getNumSpans() > 0;
        int64_t cachedEnd = getCachedEnd(0);
        RevalidationRequest check = FetchPolicy::planRevalidation(
                cachedEnd, cachedEnd < mLength ? getNextCached(cachedEnd) : mLength, mLength,
                haveStored);
        from = check.from;
        to = check.to;
        conditional = check.conditional;
    }
    // Otherwise the first request tells the length; it asks for everything,
    // since where the demuxer goes next is not known yet. The cache opens
    // later (below), or as soon as the response brings more than memory holds.
    if (mCache == nullptr) mCachePending = true;
    OpenResult result = OpenResult::kUnreachable;
    for (;;) {
        Transfer* first = startTransfer(from, to, false, &why, conditional);
        if (first == nullptr) break;
        if (mFruitless == 0) makeConnectionReady(conditional);
        if (replay) {
            // The cached bytes serve at once; the answer comes alongside.
            mRevalidation = first;
            mOpening = false;
            pump(0);
            return OpenResult::kOk;
        }
        result = awaitFirstHead(first, &why);
        // Refused, unresolved or stopped: no new connection does better.
        if (result != OpenResult::kUnreachable || first->unreachable || first->lasting ||
            mStopped) {
            break;
        }
        // It broke off or stalled before its head: asked again while
        // requests in a row that bring nothing are within the budget.
        removeTransfer(first);
        if (++mFruitless >= FetchPolicy::kMaxFruitlessAttempts) break;
        ++mStats.retriedRequests;
    }
    mFruitless = 0;
    if (mStopped) {
        *error = "stopped";
        android::LocalCache::abandon(mCache.release());
        return OpenResult::kStopped;
    }
    if (result == OpenResult::kUnreachable) {
        if (indexedLength <= 0) {
            *error = why + "; the cache holds nothing of this content";
            return result;
        }
        mOffline = true;
        mOfflineReason = why;
        result = OpenResult::kOk;
    } else if (result != OpenResult::kOk && result != OpenResult::kIgnoresRanges) {
        *error = why;
        // The cache's files stay as they were.
        android::LocalCache::abandon(mCache.release());
        return result;
    }
    if (result == OpenResult::kIgnoresRanges) {
        *error = "the origin ignores range requests";
    }
    // A content new to the cache: the first response's bytes wait in memory
    // while the demuxer takes them; the cache opens at the first read they do
    // not serve, so that the directory's scan and the index's save are not on
    // the way to the first bytes.
    mOpening = false;
    return result;
}

OpenResult CachedSource::awaitFirstHead(Transfer* transfer, std::string* error) {
    while (transfer->isActive() && !transfer->headKnown) {
        if (isInterrupted()) {
            *error = "stopped";
            return OpenResult::kUnreachable;
        }
        pump(kInterruptSeconds);
    }
    if (transfer->rejected) {
        *error = transfer->error;
        return mHeadResult;
    }
    if (!transfer->headKnown) {
        *error = transfer->error;
        return OpenResult::kUnreachable;
    }
    return mIgnoresRanges ? OpenResult::kIgnoresRanges : OpenResult::kOk;
}

bool CachedSource::openCache() {
    if (!mCachePending) return true;
    mCachePending = false;
    mCache.reset(new android::LocalCache(android::String8(mUri.c_str(), mUri.size()), mLength));
    const android::CachedContent* content = mCache->getContent();
    if (content == nullptr || content->getSize() != mLength) {
        // Its files stay as they were.
        android::LocalCache::abandon(mCache.release());
        failRead("the cache could not take this content");
        return false;
    }
    noteCacheOpened();
    // What came before the cache opened goes in now.
    for (auto& transfer : mTransfers) flush(transfer.get());
    return true;
}

CachedSource::~CachedSource() {
    for (auto& transfer : mTransfers) mOrigin->abandon(transfer.get());
    mTransfers.clear();
    if (mCache != nullptr) {
        // Closing the cache deletes its span files; this content's validator
        // vouches for nothing now. Other processes' records stay.
        mCache.reset();
        mValidators.remove(mKey);
        std::string error;
        mValidators.save(&error);
    }
}

void CachedSource::keepFiles() {
    openCache();
    for (auto& transfer : mTransfers) flush(transfer.get());
    writeGathered();
    for (auto& transfer : mTransfers) mOrigin->abandon(transfer.get());
    mTransfers.clear();
    mReading = mRevalidation = nullptr;
    android::LocalCache::abandon(mCache.release());
    mKept = true;
}

void CachedSource::wakeUp() {
    mOrigin->wakeUp();
}

void CachedSource::resetStats() {
    mStats = SourceStats();
}

void CachedSource::newPlay() {
    mPosition = 0;
    mReader = ReaderPattern();
    // A play that starts over after a change reads the new bytes.
    mChangedAfterUse = false;
    mServed = false;
    mError.clear();
    // A new play reads from the cache, not from an earlier cache read in memory.
    forgetCacheReads();
}

int64_t CachedSource::readAt(int64_t position, uint8_t* buffer, int64_t size) {
    if (position < 0) {
        failRead("a read at byte " + std::to_string(position));
        return kReadFailed;
    }
    mPosition = position;
    return read(buffer, size);
}

int64_t CachedSource::read(uint8_t* buffer, int64_t size) {
    if (size <= 0) return 0;
    if (mKept) {
        failRead("the cache was ended and its files kept");
        return kReadFailed;
    }
    if (mChangedAfterUse) return kReadFailed;
    // The end does not wait for a replay's check: a demuxer that reads to the
    // end while it probes (MPEG-TS's duration) would wait for the origin
    // before its first packet. A player calls awaitRevalidation() when it is done.
    if (mPosition >= mLength) {
        if (mChangedAfterUse) return kReadFailed;
        if (!mRevalidationFailure.empty()) {
            failRead(mRevalidationFailure);
            return kReadFailed;
        }
        return 0;
    }
    pollNow();
    mReader = FetchPolicy::noteRead(mReader, mPosition);
    // Gathered bytes wait for a reader in them or at their end: one elsewhere
    // does not bring the bytes after them soon.
    if (mPosition < mGatheredStart || mPosition > mGatheredStart + mGatheredSize) {
        writeGathered();
    }
    int64_t want = std::min<int64_t>(size, mLength - mPosition);
    mHedgedThisRead = false;
    mReadFurthest = mPosition;
    mReadDeadline = 0;
    for (;;) {
        if (mChangedAfterUse) return kReadFailed;
        int64_t n = serveFromMemory(buffer, want);
        if (n > 0) {
            mPosition += n;
            mServed = true;
            mReader = FetchPolicy::noteServed(mReader, mPosition);
            return n;
        }
        if (!openCache()) return kReadFailed;
        if (mCache != nullptr) {
            const CacheRead& latest = mReads[mLatestRead];
            if (!FetchPolicy::refillsLatestCacheRead(mReader, mPosition, latest.end == latest.start,
                                                     latest.filledByJump)) {
                mLatestRead = 1 - mLatestRead;
            }
            CacheRead& into = mReads[mLatestRead];
            into.filledByJump = FetchPolicy::isJumpForward(mReader, mPosition);
            int64_t size = std::min(kCacheReadSize, mLength - mPosition);
            if (!into.buffer.allocate(static_cast<size_t>(kCacheReadSize))) {
                failRead("out of memory for a cache read");
                return kReadNoMemory;
            }
            into.start = into.end = 0;
            int64_t got = mCache->read(mPosition, into.buffer.data(), static_cast<uint64_t>(size));
            noteEvictions();
            if (got > 0) {
                ++mStats.cacheReads;
                into.start = mPosition;
                into.end = mPosition + got;
                continue;
            }
            if (got == 0) return 0;
        }
        if (mOffline) {
            failRead("byte " + std::to_string(mPosition) + " is not cached and " + mOfflineReason);
            return kReadFailed;
        }
        if (!fetch()) {
            return mStopped ? kReadStopped : kReadFailed;
        }
    }
}

int64_t CachedSource::serveFromMemory(uint8_t* buffer, int64_t want) {
    for (auto& entry : mTransfers) {
        Transfer* t = entry.get();
        if (t->stale || mPosition < t->bufferStart || mPosition >= t->next) continue;
        int64_t n = std::min(want, t->next - mPosition);
        memcpy(buffer, t->buffer.data() + (mPosition - t->bufferStart), static_cast<size_t>(n));
        mStats.fetchedServed += n;
        t->usedAt = mOrigin->now();
        mReading = t;
        return n;
    }
    if (mPosition >= mGatheredStart && mPosition < mGatheredStart + mGatheredSize) {
        int64_t n = std::min(want, mGatheredStart + mGatheredSize - mPosition);
        memcpy(buffer, mGathered.data() + (mPosition - mGatheredStart), static_cast<size_t>(n));
        mStats.fetchedServed += n;
        return n;
    }
    for (int slot = 0; slot < 2; ++slot) {
        const CacheRead& read = mReads[slot];
        if (mPosition < read.start || mPosition >= read.end) continue;
        int64_t n = std::min(want, read.end - mPosition);
        memcpy(buffer, read.buffer.data() + (mPosition - read.start), static_cast<size_t>(n));
        mStats.cacheBytes += n;
        mLatestRead = slot;
        return n;
    }
    return 0;
}

void CachedSource::forgetCacheReads() {
    for (CacheRead& read : mReads) read.start = read.end = 0;
    mLatestRead = 0;
}

// What the policy sees of a transfer: a whole-content response starts at 0,
// whatever range was asked.
static TransferView viewOf(const Transfer& t) {
    TransferView view;
    view.from = t.wholeContent ? 0 : t.from;
    view.to = t.to;
    view.next = t.next;
    view.parked = t.parked;
    view.headKnown = t.headKnown;
    view.wholeContent = t.wholeContent;
    view.usedAt = t.usedAt;
    view.firstByteAt = t.firstByteAt;
    view.firstPiece = t.firstPiece;
    view.lastByteAt = t.lastByteAt;
    view.brought = t.broughtBytes();
    view.startedAt = t.startedAt;
    view.requestLeft = t.requestLeft;
    view.hopRequest = t.hopRequest;
    view.parkedAhead = t.parkedAhead;
    return view;
}

ReadState CachedSource::getReadState() {
    ReadState state;
    state.position = mPosition;
    state.length = mLength;
    state.nextCached = getNextCached(mPosition);
    state.ignoresRanges = mIgnoresRanges;
    state.now = mOrigin->now();
    for (const auto& entry : mTransfers) {
        const Transfer* t = entry.get();
        if (!t->isActive() || t->stale || t->closed || t->headOnly) continue;
        state.transfers.push_back(viewOf(*t));
        ReceiveWindow window = mOrigin->getReceiveWindow(t);
        state.transfers.back().window = window.bytes;
        state.transfers.back().queued = window.queued;
        if (window.lossSeen) mLink.noteLoss();
    }
    return state;
}

bool CachedSource::fetch() {
    if (!mRevalidationFailure.empty()) {
        failRead(mRevalidationFailure);
        return false;
    }
    // Whole-content responses that spent the budget ending there bring no
    // byte past it: a later read there fails with no request.
    if (mIgnoresRanges && mWholeEnd >= 0 && mPosition >= mWholeEnd) {
        failRead(mWholeEndError);
        return false;
    }
    reapTransfers();
    std::vector<Transfer*> active;
    for (auto& entry : mTransfers) {
        Transfer* t = entry.get();
        if (t->isActive() && !t->stale && !t->closed && !t->headOnly) active.push_back(t);
    }
    ReadState state = getReadState();
    state.hedgedBefore = mHedgedThisRead;
    state.revalidating = mRevalidation != nullptr;
    const bool hopRequestGoesOn = FetchPolicy::describeReader(mReader, mPosition, &state);
    ReadPlan plan = FetchPolicy::planRead(mLink, state);
    if (plan.awaitRevalidation) return settleRevalidation() == 0;
    // Where each resumed transfer ends is told before the drops, from the
    // state the plan saw.
    std::vector<int64_t> resumeEnds;
    for (int i : plan.resume) {
        resumeEnds.push_back(FetchPolicy::getResumeEnd(state, i, getNextCached(active[i]->next),
                                                       plan));
    }
    for (int i : plan.drop) {
        ++mStats.droppedResponses;
        removeTransfer(active[i]);
    }
    for (size_t k = 0; k < plan.resume.size(); ++k) {
        Transfer* t = active[plan.resume[k]];
        // One parked for being too far ahead stays so, by that rule's own.
        if (!t->parked || t->parkedAhead) continue;
        if (resumeEnds[k] >= 0) {
            t->to = resumeEnds[k];
            t->endsEarly = true;
        }
        mOrigin->setParked(t, false);
        t->lastByteAt = mOrigin->now();
        ++mStats.finishedResponses;
    }
    for (int i : plan.park) {
        flush(active[i]);
        active[i]->parkedAhead = false;
        active[i]->parkedAt = mOrigin->now();
        mOrigin->setParked(active[i], true);
        ++mStats.parkedResponses;
    }
    Transfer* transfer = nullptr;
    if (!plan.ask) {
        transfer = active[plan.wait];
        if (transfer->parked) {
            ReceiveWindow window = mOrigin->getReceiveWindow(transfer);
            if (window.lossSeen) mLink.noteLoss();
            TransferView view = viewOf(*transfer);
            view.queued = window.queued;
            bool endEarly = FetchPolicy::endsAtQueued(mLink, view, mOrigin->now() - transfer->parkedAt,
                                                      transfer->parkedAhead,
                                                      getNextCached(transfer->next));
            transfer->parkedAhead = false;
            mOrigin->setParked(transfer, false);
            // Resumed first: the bytes libcurl kept back come now, and what
            // the socket holds is what follows them.
            if (endEarly && transfer->isActive()) endAtQueued(transfer);
            // The stall clock starts again: a parked transfer brought nothing on purpose.
            transfer->lastByteAt = mOrigin->now();
            ++mStats.finishedResponses;
        }
    } else {
        std::string error;
        transfer = startTransfer(plan.askFrom, plan.askTo, mIgnoresRanges, &error);
        if (transfer == nullptr) {
            failRead(error);
            return false;
        }
        if (plan.hopRequest) {
            transfer->hopRequest = true;
            mReader = FetchPolicy::noteHopRequest(mReader, plan.askTo, hopRequestGoesOn);
            ++mStats.hopRequests;
        }
    }
    double deadline = plan.waitAtMost > 0 ? mOrigin->now() + plan.waitAtMost : 0;
    if (!plan.hedged) return waitFor(transfer, deadline);
    mHedgedThisRead = true;
    pump(0);  // what piled up meanwhile says nothing of the rate
    int64_t before = mStats.originBytes;
    double start = mOrigin->now();
    double rateBefore = mLink.getBytesPerSecond();
    bool waited = waitFor(transfer, deadline);
    // Only a wait that ran its whole time tells what the rate did.
    if (mOrigin->now() >= deadline) {
        mLink.addHedgedWait(mStats.originBytes - before, mOrigin->now() - start, rateBefore);
    }
    return waited;
}

// Ends a resumed transfer after the bytes its socket holds (the ask-ahead
// then asks for the rest); one whose socket holds none goes on.
void CachedSource::endAtQueued(Transfer* t) {
    int64_t end = FetchPolicy::getQueuedEnd(viewOf(*t), mOrigin->getReceiveWindow(t).queued,
                                            mPosition);
    if (end < 0) return;
    t->to = end;
    t->endsEarly = true;
}

bool CachedSource::waitFor(Transfer* transfer, double deadline) {
    // What piled up while the reader was away is taken first and not counted
    // as the link's rate.
    pump(0);
    if (mReadDeadline == 0) {
        int64_t gap = std::max<int64_t>(0, mPosition - transfer->next);
        mReadWaitedFrom = mOrigin->now();
        mReadDeadline = mReadWaitedFrom + FetchPolicy::getReadDeadlineSeconds(mLink, gap);
    }
    for (;;) {
        if (mChangedAfterUse) return false;
        // The byte has come: in memory, or in the cache already when more came
        // at once than memory keeps.
        if (!transfer->stale && mPosition >= transfer->bodyFrom && mPosition < transfer->next) {
            mFruitless = 0;
            return true;
        }
        // Its bytes are of a version the content left before the demuxer read
        // any: the read plans again on the new one.
        if (transfer->stale) return true;
        if (!transfer->isActive()) {
            if (transfer->rejected || transfer->lasting) {
                failRead(transfer->error);
                return false;
            }
            bool complete = transfer->state == Transfer::State::kDone &&
                            (transfer->to < 0 || transfer->next >= transfer->to);
            // Ended without the byte (at bytes cached meanwhile, or with all
            // it was asked for): the read plans again.
            if (complete || transfer->cut || transfer->closed) return true;
            if (transfer->wholeContent && transfer->next < mLength) {
                transfer->error = "the origin's whole-content response ended at byte " +
                                  std::to_string(transfer->next) + " of " +
                                  std::to_string(mLength);
            } else if (transfer->state == Transfer::State::kDone) {
                transfer->error = "the origin's response ended before byte " +
                                  std::to_string(transfer->next);
            }
            // Broken off or stalled: asked again, while the requests bring
            // bytes the read's attempts had not reached.
            if (FetchPolicy::isProgress(mReadFurthest, transfer->next)) {
                mReadFurthest = transfer->next;
            } else if (!noteFruitless(transfer)) {
                return false;
            }
            ++mStats.retriedRequests;
            return true;
        }
        if (isInterrupted()) {
            failRead("stopped");
            return false;
        }
        double stall = FetchPolicy::getStallSeconds(mLink);
        double now = mOrigin->now();
        if (now >= mReadDeadline) {
            char waited[32];
            snprintf(waited, sizeof(waited), "%.1f", now - mReadWaitedFrom);
            failRead("the origin did not bring byte " + std::to_string(mPosition) + " within " +
                     waited + " s");
            return false;
        }
        // The read decides again on what this wait measured.
        if (deadline > 0 && now >= deadline) return true;
        bool measured = transfer->headKnown && !transfer->parked;
        int64_t before = mStats.originBytes;
        int64_t nextBefore = transfer->next;
        pump(std::min(kInterruptSeconds, std::max(0.0, stall - (now - transfer->lastByteAt))));
        if (measured) mLink.addWait(mStats.originBytes - before, mOrigin->now() - now);
        if (!noteFloor(mOrigin->now() - now, std::max<int64_t>(0, transfer->next - nextBefore))) {
            return false;
        }
    }
}

void CachedSource::pump(double waitSeconds) {
    mOrigin->pump(waitSeconds);
    mLink.setTimes(mOrigin->getTimes());
    takeFreedConnection();
    double now = mOrigin->now();
    for (auto& entry : mTransfers) {
        Transfer* t = entry.get();
        // An ended transfer's last bytes go to the cache now, not when it is
        // reaped (or, too few for a write of their own, gather for one): a
        // kill then costs at most a write chunk of what it brought.
        if (!t->isActive()) {
            flush(t);
            continue;
        }
        if (t->stale || t->closed) {
            mOrigin->abandon(t);
            continue;
        }
        // Too far ahead of the reader: parked until it comes nearer.
        if (t->parkedAhead || !t->parked) {
            bool hold = FetchPolicy::shouldParkAhead(t->next, mPosition, t->parkedAhead);
            if (hold != t->parkedAhead) {
                t->parkedAhead = hold;
                mOrigin->setParked(t, hold);
                if (!hold) t->lastByteAt = now;
            }
        }
        if (FetchPolicy::hasStalled(mLink, viewOf(*t), now)) {
            t->error = "the origin's response stalled: no byte for " +
                       std::to_string(static_cast<int>(now - t->lastByteAt + 0.5)) + " s";
            mOrigin->abandon(t);
            t->state = Transfer::State::kFailed;
            ++mStats.stalledResponses;
        }
    }
    if (mRevalidation != nullptr && (mRevalidation->headKnown || !mRevalidation->isActive())) {
        if (mRevalidation->rejected) {
            // An origin that lies about the content cannot vouch for it.
            mRevalidationFailure = mRevalidation->error;
        } else if (!mRevalidation->headKnown) {
            // No answer to vouch for the cached bytes, nor to bring others:
            // refused, unresolved or stalled, as in a dead zone.
            mOffline = true;
            mOfflineReason = mRevalidation->error;
        }
        mRevalidation = nullptr;
    }
    askAhead();
}

void CachedSource::pollNow() {
    bool active = false;
    for (auto& entry : mTransfers) active = active || entry->isActive();
    if (!active) {
        // The last transfer ended: once the reader leaves its bytes, the
        // cache serves them, and its memory goes (a reader slower than the
        // link, on loopback, read the whole content from the cache while an
        // ended transfer held 512 KiB). A box's bytes are not cached: it
        // stays for a read that comes back to it, until a read misses. A
        // replay's check stays until its answer is taken.
        if (!mTransfers.empty() && mRevalidation == nullptr) reapTransfers(false);
        return;
    }
    double now = mOrigin->now();
    // A check in flight is looked at by every read: its answer may be a
    // whole content to close at once.
    if (mRevalidation == nullptr && now - mLastPoll < kPollSeconds) return;
    mLastPoll = now;
    pump(0);
    reapTransfers();
}

bool CachedSource::awaitRevalidation() {
    return settleRevalidation() == 0;
}

int64_t CachedSource::settleRevalidation() {
    while (mRevalidation != nullptr) {
        if (isInterrupted()) {
            failRead("stopped");
            return kReadStopped;
        }
        pump(kInterruptSeconds);
    }
    if (mChangedAfterUse) return kReadFailed;
    if (!mRevalidationFailure.empty()) {
        failRead(mRevalidationFailure);
        return kReadFailed;
    }
    return 0;
}

void CachedSource::takeFreedConnection() {
    double freedAt = mOrigin->getConnectionFreedAt();
    if (freedAt <= mFreedConnectionTaken) return;
    // One transfer per connection freed: the one waiting longest.
    for (auto& entry : mTransfers) {
        Transfer* t = entry.get();
        if (!t->isActive() || t->stale || t->closed || t->headOnly) continue;
        if (!FetchPolicy::shouldTakeFreedConnection(mLink, viewOf(*t), freedAt)) continue;
        mFreedConnectionTaken = freedAt;
        // Its request had not left: the origin never saw it.
        std::string error;
        if (mOrigin->start(t, &error)) {
            ++mStats.movedRequests;
        } else {
            t->error = error;
            t->state = Transfer::State::kFailed;
        }
        return;
    }
}

void CachedSource::makeConnectionReady(bool fullyCached) {
    if (!mOrigin->keepsConnections() ||
        !FetchPolicy::shouldMakeConnectionReady(mLink, fullyCached)) {
        return;
    }
    std::unique_ptr<Transfer> ready(new Transfer());
    ready->headOnly = true;
    std::string error;
    // A failure costs nothing but the handshake it would have saved.
    if (!mOrigin->start(ready.get(), &error)) return;
    ++mStats.originRequests;
    mTransfers.push_back(std::move(ready));
}

void CachedSource::askAhead() {
    Transfer* reading = mReading;
    if (reading == nullptr || !reading->isActive() || reading->stale || mCache == nullptr ||
        !mOrigin->takesParallelTransfers()) {
        return;
    }
    std::vector<TransferView> inFlight;
    for (auto& entry : mTransfers) {
        const Transfer* t = entry.get();
        if (t->isActive() && !t->headOnly) inFlight.push_back(viewOf(*t));
    }
    int64_t gap = reading->to >= 0 ? getCachedEnd(reading->to) : mLength;
    AheadRequest ahead = FetchPolicy::planAhead(mLink, viewOf(*reading), gap, getNextCached(gap),
                                                mLength, inFlight, mOrigin->now());
    if (!ahead.ask) return;
    std::string error;
    if (startTransfer(ahead.from, ahead.to, false, &error) != nullptr) ++mStats.aheadRequests;
}

Transfer* CachedSource::startTransfer(int64_t from, int64_t to, bool whole, std::string* error,
                                    bool conditional) {
    std::unique_ptr<Transfer> transfer(new Transfer());
    Transfer* t = transfer.get();
    t->from = whole ? 0 : from;
    t->to = whole ? -1 : to;
    t->wholeContent = whole;
    t->bodyFrom = t->next = t->bufferStart = t->flushed = t->from;
    if (conditional) {
        t->ifNoneMatch = mValidator.etag;
        if (t->ifNoneMatch.empty()) t->ifModifiedSince = mValidator.lastModified;
    } else if (mValidatorKnown) {
        t->ifRange = mValidator.getIfRange();
    }
    t->usedAt = mOrigin->now();
    if (!mOrigin->start(t, error)) return nullptr;
    ++mStats.originRequests;
    int64_t end = t->to >= 0 ? t->to : mLength;
    if (end > t->from) mStats.largestWindow = std::max(mStats.largestWindow, end - t->from);
    mTransfers.push_back(std::move(transfer));
    return t;
}

void CachedSource::removeTransfer(Transfer* transfer) {
    if (!transfer->stale) flush(transfer);
    mOrigin->abandon(transfer);
    if (mReading == transfer) mReading = nullptr;
    if (mRevalidation == transfer) mRevalidation = nullptr;
    mTransfers.erase(std::remove_if(mTransfers.begin(), mTransfers.end(),
                                    [&](const std::unique_ptr<Transfer>& t) {
                                        return t.get() == transfer;
                                    }),
                     mTransfers.end());
}

void CachedSource::reapTransfers(bool hopRequestsToo) {
    // Ended transfers stay while the reader is inside their bytes (they serve
    // it from memory) and their bytes are not all in the cache yet.
    std::vector<Transfer*> ended;
    for (auto& entry : mTransfers) {
        Transfer* t = entry.get();
        if (t->isActive() || (t->hopRequest && !hopRequestsToo)) continue;
        if (!t->stale) flush(t);
        bool reading = mPosition >= t->bufferStart && mPosition < t->next && !t->stale;
        bool unflushed = t->flushed < t->next && mCache == nullptr;
        if (!reading && !unflushed) ended.push_back(t);
    }
    for (Transfer* t : ended) removeTransfer(t);
}

bool CachedSource::noteFruitless(Transfer* transfer) {
    ++mFruitless;
    if (mFruitless < FetchPolicy::kMaxFruitlessAttempts) return true;
    std::string count = std::to_string(mFruitless) + " requests in a row ";
    failRead(transfer->error + " (" + count +
             (transfer->broughtBytes() == 0 ? "brought no byte"
                                            : "did not bring byte " + std::to_string(mPosition)) +
             ")");
    if (transfer->wholeContent && mIgnoresRanges) {
        mWholeEnd = transfer->next;
        mWholeEndError = mError;
    }
    return false;
}

bool CachedSource::noteFloor(double seconds, int64_t bytes) {
    mFloorSeconds += seconds;
    mFloorBytes += bytes;
    if (FetchPolicy::isBelowFloor(mFloorSeconds, mFloorBytes)) {
        char waited[32];
        snprintf(waited, sizeof(waited), "%.1f", mFloorSeconds);
        failRead("the origin's response is too slow: " + std::to_string(mFloorBytes) +
                 " bytes in " + waited + " s of waiting, under the " +
                 std::to_string(static_cast<int>(FetchPolicy::kFloorBytesPerSecond)) +
                 " bytes a second a play needs");
        // Kept: a read after this one fails at once, until bytes come again
        // at the floor's rate.
        return false;
    }
    // A window that kept the floor: the next one is judged on its own.
    if (mFloorSeconds >= FetchPolicy::kFloorWindowSeconds) {
        mFloorSeconds = 0;
        mFloorBytes = 0;
    }
    return true;
}

bool CachedSource::isInterrupted() {

    // Asked anew each time: a player may interrupt one read (a user's seek
    // gives up the bytes it waited for) and read on.
    mStopped = mOptions.interrupt && mOptions.interrupt();
    return mStopped;
}

// ---------------------------------------------------------------------------
// What the origin sends

bool CachedSource::onHead(Transfer* transfer) {
    if (transfer->headOnly) return true;
    if (transfer->stale) return false;
    if (!checkHead(transfer)) {
        // Closed at its head on purpose, or it did not fit its request.
        if (!transfer->closed) transfer->rejected = true;
        return false;
    }
    return true;
}

bool CachedSource::checkHead(Transfer* t) {
    const OriginResponse& r = t->head;
    HeadContext known;
    known.length = mLength;
    known.validator = mValidator;
    known.validatorKnown = mValidatorKnown;
    known.hasCachedBytes = mCache != nullptr && mCache->getContent() != nullptr &&
                           mCache->getContent()->getNumSpans() > 0;
    known.cachedFromStart = mCache != nullptr ? getCachedEnd(0) : -1;
    known.served = mServed;
    for (const auto& entry : mTransfers) {
        const Transfer* other = entry.get();
        if (other != t && other->wholeContent && other->isActive() && !other->stale) {
            known.otherWholeStreaming = true;
        }
    }
    known.ignoresRanges = mIgnoresRanges;
    known.opening = mOpening;
    known.tooShortInARow = mTooShort;
    known.noticeGiven = !mNotice.empty();
    HeadRequest asked;
    asked.from = t->from;
    asked.to = t->to;
    asked.wholeContent = t->wholeContent;
    asked.ifRange = t->ifRange;
    asked.conditional = !t->ifNoneMatch.empty() || !t->ifModifiedSince.empty();

    const HeadVerdict v = judgeHead(known, asked, r);
    // Before startOver(), whose save of the validator reads it.
    if (v.etagUnkept) mValidatorUnkept = v.noValidatorKept;
    if (!v.notice.empty()) mNotice = v.notice;
    mTooShort = v.tooShortInARow;
    if (v.startsOver) startOver(t, v);
    mIgnoresRanges = v.ignoresRanges;
    mLength = v.length;
    if (v.takesValidator) {
        mValidator = v.validator;
        mValidatorKnown = true;
        mValidatorSaved = false;
    }
    switch (v.kind) {
        case HeadVerdict::Kind::kAcceptRange:
            t->to = r.last + 1;
            t->bodyFrom = t->next = t->bufferStart = t->flushed = r.first;
            if (!t->hopRequest) adoptGathered(t);
            mStats.largestWindow = std::max(mStats.largestWindow, t->to - t->from);
            return true;
        case HeadVerdict::Kind::kTakeWhole:
            takeAsWhole(t);
            return true;
        case HeadVerdict::Kind::kClose:
            t->closed = true;
            return false;
        case HeadVerdict::Kind::kReject:
            t->error = v.error;
            mHeadResult = v.result;
            return false;
    }
    return false;
}

void CachedSource::takeAsWhole(Transfer* t) {
    t->wholeContent = true;
    t->hopRequest = false;  // the whole content now: its bytes go to the cache
    t->from = 0;
    t->to = mLength;
    t->bodyFrom = t->next = t->bufferStart = t->flushed = 0;
}

void CachedSource::startOver(Transfer* transfer, const HeadVerdict& verdict) {
    // The old bytes go: in memory, in the cache, and with their validator.
    for (auto& entry : mTransfers) {
        if (entry.get() != transfer) entry->stale = true;
    }
    forgetCacheReads();
    mWholeEnd = -1;
    mGathered = PageBuffer();
    mGatheredSize = 0;
    mEverCached = localcache_support::RangeSet();
    mValidator = verdict.validator;
    mValidatorKnown = true;
    mLength = verdict.length;
    if (mCache != nullptr) mCache->resetContent(mLength);
    // The new validator is on the device before a new byte is cached, and
    // the next play asks with it.
    if (mCache != nullptr) saveValidator();
    if (verdict.failsReads) {
        // The reader holds bytes of the old version: reads fail until the
        // play starts over with newPlay(), which this response then serves.
        mChangedAfterUse = true;
        failRead(verdict.notice);
    }
}

bool CachedSource::onBytes(Transfer* t, const uint8_t* data, size_t size) {
    int64_t bytes = static_cast<int64_t>(size);
    mStats.originBytes += bytes;
    if (t->stale) return false;
    if (t->to >= 0 && t->next + bytes > t->to && !t->endsEarly) {
        t->error = "the origin sent more bytes than asked for";
        mHeadResult = OpenResult::kHttpError;
        t->rejected = true;
        return false;
    }
    if (t->firstByteAt == 0) {
        t->firstByteAt = mOrigin->now();
        t->firstPiece = bytes;
    }
    int64_t take = FetchPolicy::getKeptBytes(
            viewOf(*t), bytes, mCache != nullptr ? getNextCached(t->next) : -1, t->endsEarly);
    if (static_cast<int64_t>(t->buffer.size()) + take > kKeepInMemory) {
        // Bytes not yet in the cache stay (a cache that has not opened yet
        // opens now, which writes them).
        if (mCachePending) openCache();
        int64_t cut = FetchPolicy::getMemoryCut(t->bufferStart, t->next, t->flushed, take,
                                                mPosition, kKeepInMemory, kKeepBehind);
        if (cut > t->bufferStart) {
            t->buffer.dropFront(static_cast<size_t>(cut - t->bufferStart));
            t->bufferStart = cut;
        }
    }
    size_t count = static_cast<size_t>(take);
    if (!t->buffer.append(data, count)) {
        // More than memory keeps is not in the cache yet: the buffer grows.
        size_t capacity = std::max({t->buffer.size() + count, 2 * t->buffer.capacity(),
                                    static_cast<size_t>(kKeepInMemory)});
        if (!t->buffer.allocate(capacity) || !t->buffer.append(data, count)) {
            t->error = "out of memory for the origin's bytes";
            return false;
        }
    }
    t->next += take;
    if (t->next - t->flushed >= kWriteChunk) flush(t, false);
    if (take < bytes) {
        t->cut = true;
        t->to = t->next;
        ++mStats.cutResponses;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The cache

void CachedSource::flush(Transfer* t, bool all) {
    if (mCache == nullptr || t->stale) return;
    if (t->flushed >= t->next) return;
    // A hop request's bytes come again with the response that streams
    // through them, which writes them into its own span: cached here, they
    // would split the content's spans at every box, and each split costs a
    // replay a rename.
    if (t->hopRequest) {
        t->flushed = t->next;
        return;
    }
    if (!mValidatorSaved) saveValidator();
    const int64_t end = std::min(t->next, mLength);
    if (end <= t->flushed) {
        t->flushed = end;
        return;
    }
    // An ended response's last bytes wait for the bytes after them, when
    // they are too few for a write of their own.
    if (all && !t->isActive() && gather(t, end)) return;
    t->flushed = writeRun(t->flushed, end, t->buffer.data() + (t->flushed - t->bufferStart), all);
    // Bytes gathered before a run that is cached now can grow no more.
    if (mGatheredSize > 0 && getNextCached(mGatheredStart + mGatheredSize) ==
                                     mGatheredStart + mGatheredSize) {
        writeGathered();
    }
}

int64_t CachedSource::writeRun(int64_t from, int64_t end, uint8_t* bytes, bool all) {
    const android::CachedContent* content = mCache->getContent();
    int64_t at = from;
    while (at < end) {
        // Bytes cached already (a whole-content response brings them again)
        // are not written twice.
        int64_t nextSpan = -1;
        const android::CacheSpan* extended = nullptr;
        if (content != nullptr) {
            const android::CacheSpan* span = content->getSpan(at);
            if (span != nullptr && span->length > 0) {
                at = std::min(end, span->position + span->length);
                continue;
            }
            const android::CacheSpan* next = content->getSpanAfter(at);
            if (next != nullptr) nextSpan = next->position;
            // The span this write extends: it ends at at and takes appends.
            extended = at > 0 ? content->getSpan(at - 1) : nullptr;
            if (extended != nullptr && (extended->position + extended->length != at ||
                                        extended->length >= android::kMaxSpanLength)) {
                extended = nullptr;
            }
        }
        // The evictor's least recently used span, which this write may drop;
        // the span it extends is touched first, and so is not that one.
        const android::CacheEvictor* evictor = mCache->getEvictor();
        int64_t dropped = 0;
        for (const android::CacheSpan& span : evictor->getSpans()) {
            if (extended != nullptr && span.key == extended->key &&
                span.position == extended->position) {
                continue;
            }
            dropped = span.length;
            break;
        }
        WriteStep step = FetchPolicy::planWrite(at, end, nextSpan,
                                                extended != nullptr ? extended->position : -1,
                                                evictor->getCurrentBytes(), dropped, all,
                                                kWriteChunk);
        mStats.refetchedBytes += mEverCached.covered(at, at + step.size);
        int64_t stored = mCache->write(at, bytes + (at - from), static_cast<uint64_t>(step.size));
        ++mStats.cacheWrites;
        noteEvictions();
        content = mCache->getContent();
        if (stored != step.size) ++mStats.cacheWriteFailures;
        mEverCached.add(at, at + step.size);
        at += step.size;
        if (!step.goesOn) return at;  // the rest begins the next span with the next chunk
    }
    return end;
}

// An origin that answers with short responses (one that caps its ranges)
// would cost a cache write, and a span rename, per response: their bytes
// gather in memory until a write chunk, the content's end or cached bytes
// stop them, and the bytes after them join them in one write.
bool CachedSource::gather(Transfer* t, int64_t end) {
    const int64_t from = t->flushed;
    uint8_t* bytes = t->buffer.data() + (from - t->bufferStart);
    const int64_t size = end - from;
    // A range in flight that goes on from these bytes, nothing of it written.
    Transfer* goesOn = nullptr;
    for (const auto& entry : mTransfers) {
        Transfer* u = entry.get();
        if (u != t && u->isActive() && u->headKnown && !u->stale && !u->hopRequest && !u->wholeContent &&
            !u->headOnly && u->bufferStart == end && u->flushed == end) {
            goesOn = u;
            break;
        }
    }
    const bool joins = mGatheredSize > 0 && mGatheredStart + mGatheredSize == from;
    TailStep step = FetchPolicy::planTail(from, end, mLength, getNextCached(end) == end,
                                          goesOn != nullptr, joins, mGatheredSize, kWriteChunk);
    if (step == TailStep::kPrepend) {
        // In front of its own bytes, written with its first chunk.
        PageBuffer joined;
        size_t capacity = std::max(static_cast<size_t>(size) + goesOn->buffer.size(),
                                   static_cast<size_t>(kKeepInMemory));
        if (!joined.allocate(capacity)) return false;  // written on their own, then
        joined.append(bytes, static_cast<size_t>(size));
        joined.append(goesOn->buffer.data(), goesOn->buffer.size());
        goesOn->buffer = std::move(joined);
        goesOn->bufferStart = goesOn->flushed = from;
        t->flushed = t->next;
        return true;
    }
    if (!joins) writeGathered();
    if (step == TailStep::kWrite) return false;
    size_t capacity = static_cast<size_t>(mGatheredSize + size);
    if (!mGathered.allocate(std::max(capacity, static_cast<size_t>(kWriteChunk)))) {
        writeGathered();
        return false;
    }
    if (!joins) mGatheredStart = from;
    mGathered.append(bytes, static_cast<size_t>(size));
    mGatheredSize += size;
    t->flushed = t->next;
    if (step == TailStep::kGatherWrite) writeGathered();
    return true;
}

void CachedSource::writeGathered() {
    if (mGatheredSize == 0) return;
    // Taken first: the write may look at what is gathered.
    PageBuffer bytes = std::move(mGathered);
    int64_t from = mGatheredStart;
    int64_t size = mGatheredSize;
    mGatheredSize = 0;
    if (mCache != nullptr) writeRun(from, from + size, bytes.data(), true);
}

// A transfer that starts where gathered bytes end takes them in front of its
// own bytes, once its head says where they start.
void CachedSource::adoptGathered(Transfer* t) {
    if (mGatheredSize == 0 || mGatheredStart + mGatheredSize != t->bufferStart ||
        t->flushed != t->bufferStart || t->buffer.size() != 0) {
        return;
    }
    if (!t->buffer.allocate(std::max(static_cast<size_t>(mGatheredSize),
                                     static_cast<size_t>(kKeepInMemory)))) {
        return;
    }
    t->buffer.append(mGathered.data(), static_cast<size_t>(mGatheredSize));
    t->bufferStart = t->flushed = mGatheredStart;
    mGathered = PageBuffer();
    mGatheredSize = 0;
}

bool CachedSource::saveValidator() {
    mValidatorSaved = true;
    if (mValidatorUnkept && mValidator.isEmpty()) {
        mValidators.remove(mKey);
    } else {
        mValidators.set(mKey, mValidator);
    }
    std::string error;
    // Without it a later process cannot vouch for these bytes and drops them;
    // this one plays on.
    return mValidators.save(&error);
}

int64_t CachedSource::getCachedEnd(int64_t position) const {
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    if (content == nullptr) return position;
    for (;;) {
        const android::CacheSpan* span = content->getSpan(position);
        if (span == nullptr || span->length <= 0) return position;
        position = span->position + span->length;
    }
}

int64_t CachedSource::getNextCached(int64_t position) const {
    const android::CachedContent* content = mCache != nullptr ? mCache->getContent() : nullptr;
    int64_t end = mLength >= 0 ? mLength : std::numeric_limits<int64_t>::max();
    if (content == nullptr) return end;
    const android::CacheSpan* span = content->getSpan(position);
    if (span != nullptr && span->length > 0) return position;
    const android::CacheSpan* next = content->getSpanAfter(position);
    return next != nullptr && next->position < end ? next->position : end;
}

void CachedSource::noteCacheOpened() {
    mCachedAtOpen = 0;
    for (const android::CacheSpan& span : mCache->getContent()->getSpans()) {
        mCachedAtOpen += span.length;
        mEverCached.add(span.position, span.position + span.length);
    }
    // The scan's own evictions happened before this content's play.
    mEvictionsAtOpen = static_cast<int64_t>(mCache->getEvictor()->getNumEvictions());
    mEvictedBytesAtOpen = mCache->getEvictor()->getEvictedBytes();
    noteEvictions();
}

void CachedSource::noteEvictions() {
    const android::CacheEvictor* evictor = mCache->getEvictor();
    mPeakSpanBytes = std::max(mPeakSpanBytes, evictor->getCurrentBytes());
    mEvictions = static_cast<int64_t>(evictor->getNumEvictions()) - mEvictionsAtOpen;
    mEvictedBytes = evictor->getEvictedBytes() - mEvictedBytesAtOpen;
}

void CachedSource::failRead(const std::string& error) {
    mError = mSecrets.mask(error);
}

}  // namespace localcache_engine
