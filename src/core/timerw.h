// Hierarchical timer wheel with intrusive timers.
//
// A CHTimerObj is embedded in its owner's record and carries a plain callback
// and argument, so starting and stopping cost constant time and never
// allocate. CNATimerWheel advances one tick per OnTick: timers up to
// wheelSize - 1 ticks ahead sit on level 0 and fire on their exact tick; longer
// ones wait on coarser upper levels and may fire up to almost two upper-level
// buckets early (use CHTimerAcc in timer_ctx.h for exact long delays). A large
// upper-level bucket is drained over its period, at least `minPerTick` per tick.
//
//   struct Poller { core::CHTimerObj timer; void onTimer(); };
//   p.timer.Bind<&Poller::onTimer>(&p);
//   wheel.Start(p.timer, 100);   // fires on the 100th OnTick from now
//
// Thread contract: a wheel and its timers belong to one thread (the main loop);
// callbacks run inside OnTick, one after another, and may start or stop any
// timer, their own included. A timer destroyed while running stops itself.
// Impossible states (starting a running timer, a timer without callback, a
// broken bucket) end the process with a fixed message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace core {

// Result codes of the wheel.
class RCtw {
 public:
  constexpr explicit RCtw(int32_t v) : v_(v) {}
  constexpr int32_t value() const { return v_; }
  const char* String() const;
  constexpr bool ok() const { return v_ == 0; }
  friend constexpr bool operator==(RCtw a, RCtw b) { return a.v_ == b.v_; }

 private:
  int32_t v_;
};
inline constexpr RCtw RC_HTW_OK{0};
inline constexpr RCtw RC_HTW_ERR_NO_RESOURCES{-1};
inline constexpr RCtw RC_HTW_ERR_TIMER_IS_ON{-2};
inline constexpr RCtw RC_HTW_ERR_NO_LOG2{-3};
inline constexpr RCtw RC_HTW_ERR_MAX_WHEELS{-4};
inline constexpr RCtw RC_HTW_ERR_NOT_ENOUGH_BITS{-5};

// A link of a circular doubly linked list; a head pointing to itself is empty.
struct cHTimerWheelLink {
  cHTimerWheelLink* next = nullptr;
  cHTimerWheelLink* prev = nullptr;

  bool isSelf() const { return next == this; }
  void setSelf() { next = prev = this; }
  void reset() { next = prev = nullptr; }
  void appendTail(cHTimerWheelLink* head);  // insert before `head`
  void detach();
};

struct cHTimerBucket {
  cHTimerWheelLink head;
  uint32_t count = 0;
};

class CNATimerWheel;

using TimerCallback = void (*)(void* arg);

class CHTimerObj : private cHTimerWheelLink {
 public:
  CHTimerObj() = default;
  CHTimerObj(const CHTimerObj&) = delete;
  CHTimerObj& operator=(const CHTimerObj&) = delete;
  ~CHTimerObj();

  bool IsRunning() const { return next != nullptr; }
  void SetCB(TimerCallback cb, void* arg) {
    cb_ = cb;
    cbArg_ = arg;
  }
  // Binds a member function: t.Bind<&Owner::onTimer>(owner).
  template <auto Method, typename T>
  void Bind(T* obj) {
    SetCB([](void* p) { (static_cast<T*>(p)->*Method)(); }, obj);
  }
  uint8_t Wheel() const { return wheel_; }
  uint32_t TicksLeft() const { return ticksLeft_; }

 private:
  friend class CNATimerWheel;
  static CHTimerObj* from(cHTimerWheelLink* l) { return static_cast<CHTimerObj*>(l); }

  cHTimerBucket* root_ = nullptr;
  CNATimerWheel* tw_ = nullptr;  // the wheel it runs on, for the destructor
  uint32_t ticksLeft_ = 0;
  uint8_t wheel_ = 0;
  TimerCallback cb_ = nullptr;
  void* cbArg_ = nullptr;
};

struct cHTimerOneWheel {
  std::unique_ptr<cHTimerBucket[]> buckets;
  cHTimerBucket* activeBucket = nullptr;
  uint32_t bucketIndex = 0;
  uint32_t ticks = 0;
  uint32_t wheelSize = 0;
  uint32_t wheelMask = 0;
  bool tickDone = false;  // true for the step after the position wrapped to 0
};

// Drain state of an upper level.
struct cnaTimerExData {
  uint32_t cntState = 0;   // ticks elapsed in the current bucket period
  uint32_t cntPerIte = 0;  // timers that may fire per tick in this period
  uint32_t cntDiv = 0;     // ticks per bucket of this level
};

class CNATimerWheel {
 public:
  static constexpr int kMaxLevels = 4;

  CNATimerWheel() = default;
  CNATimerWheel(const CNATimerWheel&) = delete;
  CNATimerWheel& operator=(const CNATimerWheel&) = delete;
  ~CNATimerWheel();

  // Bucket count and level-1 divisor must be powers of two (<= 2^30), at most
  // kMaxLevels levels. The timer context uses InitTW(1024, 16, 3).
  RCtw InitTW(uint32_t wheelSize, uint32_t level1Div, uint8_t levels);
  RCtw Start(CHTimerObj& t, uint32_t ticks);
  RCtw Stop(CHTimerObj& t);  // a stopped timer is left alone
  void OnTick(uint32_t minPerTick);

  uint64_t ActiveTimers() const { return activeTimers_; }
  uint64_t ProcessedEvents() const { return processedEvents_; }
  uint32_t WheelSize() const { return wheelSize_; }
  uint32_t NoExceedFactor() const { return noExceedFactor_; }
  uint32_t WheelLevel1Shift() const { return wheelLevel1Shift_; }
  uint32_t WheelLevel1Err() const { return wheelLevel1Err_; }
  uint16_t CntDiv() const { return cntDiv_; }
  uint8_t MaxLevels() const { return maxLevels_; }
  const cnaTimerExData& ExData(int level) const { return exData_[level]; }
  uint32_t LevelTicks(int level) const { return ticks_[level]; }
  // Live counts, for the counter database.
  uint64_t* ActiveTimersPtr() { return &activeTimers_; }
  uint64_t* ProcessedEventsPtr() { return &processedEvents_; }

 private:
  RCtw restart(CHTimerObj& t, uint32_t ticks);
  void link(CHTimerObj& t, int level, uint32_t bucket);
  void unlink(CHTimerObj& t);
  void advance(int level);
  void fire(CHTimerObj& t);

  std::array<uint32_t, kMaxLevels> ticks_{};
  uint32_t wheelSize_ = 0;
  uint32_t wheelMask_ = 0;
  uint32_t wheelShift_ = 0;
  uint32_t wheelLevel1Shift_ = 0;
  uint32_t wheelLevel1Err_ = 0;
  uint32_t noExceedFactor_ = 0;
  uint64_t activeTimers_ = 0;
  uint64_t processedEvents_ = 0;
  std::array<cHTimerOneWheel, kMaxLevels> timerw_{};
  uint16_t cntDiv_ = 0;
  uint8_t maxLevels_ = 0;
  std::array<cnaTimerExData, kMaxLevels> exData_{};
};

}  // namespace core
