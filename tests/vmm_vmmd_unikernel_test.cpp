/*
 * Exercises the life of a unikernel in the daemon: listing, fetching images, destroy, forced
 * create, restart, waiters for exits, shutdown and creation. UnikernelCommandTest works on states
 * that running() fills with unikernels backed by real processes, so signals can be seen to arrive.
 * CreateTest goes through handle_create, whose first phase prepares host files and whose
 * on_success or on_failure callback then starts the unikernel or frees them. States are values
 * handed from call to call; shared between them are the files, the processes, the exit tasks and
 * the reply-image shares, which a test has to release or reap itself where the fixture does not.
 */
#include <fcntl.h>

#include <limits>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "support/files.hpp"
#include "support/run_task.hpp"
#include "vmm_compress.hpp"
#include "vmm_vmmd.hpp"
#include "vmm_vmmd_fixture.hpp"

namespace vmmd_test {
namespace {

using vmm_commands::Success;
using vmm_vmmd::Exit_task;
using vmm_vmmd::Outcome;

class UnikernelCommandTest : public VmmdTest {
 protected:
  // Calls the unikernel handler directly, below the wire-level entry point, so no header is needed
  // and errors come back as plain results.
  Result<Outcome> run(const Vmmd_state& state, const std::string& name, vmm_commands::Unikernel_cmd cmd) {
    return vmm_vmmd::handle_unikernel_cmd(state, name_of(name), cmd);
  }
  // Each call of the returned function makes a fresh exit promise on the test's io_. That context
  // does not run by itself, so a wait on such a task moves on only when the test drives io_, as
  // run_to_end and run_task do.
  vmm_vmmd::Task_creator creator() {
    return [this] { return vmm_vmmd::make_exit_promise(io_.get_executor()); };
  }
  // The name must be recorded in the state given, since the lookup is dereferenced unchecked. An
  // older state still yields the pid after a newer one has dropped the record.
  pid_t pid_of(const Vmmd_state& state, const std::string& name) {
    return static_cast<pid_t>(vmm_resources::find_unikernel(state.resources, name_of(name))->pid);
  }

  asio::io_context io_;
};

TEST_F(UnikernelCommandTest, ListingsByPathOrNameInAllThreeForms) {
  Vmmd_state state;
  // The block is stored under a:b:d while a:b:x asks for plain d. The device name is resolved
  // beside the unikernel, and that is how the size 3 expected below is found.
  state.resources = *vmm_resources::insert_block(state.resources, name_of("a:b:d"), 3);
  state = running(state, "a:b:x", solo5_config(64, {}, {"d"}));
  state = running(state, "a:b:c:y", solo5_config(32));
  state = running(state, "e:z", solo5_config(16));
  const auto x = *vmm_resources::find_unikernel(state.resources, name_of("a:b:x"));
  const auto y = *vmm_resources::find_unikernel(state.resources, name_of("a:b:c:y"));
  // Binds the block lookup to one unikernel's full name, because the same device name can mean
  // another block elsewhere. The state is held by reference and must outlive the lookup; the name
  // is copied.
  const auto lookup = [&state](const Name& full) -> vmm_core::Block_size_lookup {
    return [&state, full](const std::string& device) { return vmm_vmmd::block_size(state, full, device); };
  };
  const auto x_info = vmm_core::Unikernel::info(lookup(name_of("a:b:x")), x);
  ASSERT_EQ(x_info.block_devices.size(), 1u);
  EXPECT_EQ(x_info.block_devices[0].size, 3);
  const auto y_info = vmm_core::Unikernel::info(lookup(name_of("a:b:c:y")), y);

  // Asked by path, the listing drops the path from the names, so a:b:c:y becomes c:y. Asked by
  // name, the full name stays. e:z lies outside a:b: and appears in neither.
  const vmm_commands::Listings by_path = {{name_of("x"), x_info}, {name_of("c:y"), y_info}};
  const vmm_commands::Listings by_name = {{name_of("a:b:x"), x_info}};
  auto path = run(state, "a:b:", vmm_commands::Unikernel_info{});
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(reply(path), Success(vmm_commands::Unikernel_info_reply{by_path}));
  EXPECT_EQ(reply(run(state, "a:b:x", vmm_commands::Unikernel_info{})),
            Success(vmm_commands::Unikernel_info_reply{by_name}));
  EXPECT_EQ(reply(run(state, "a:b:x", vmm_commands::Old_unikernel_info4{})),
            Success(vmm_commands::Old_unikernel_info4_reply{by_name}));
  EXPECT_EQ(reply(run(state, "a:b:", vmm_commands::Old_unikernel_info5{})),
            Success(vmm_commands::Old_unikernel_info5_reply{by_path}));
  // A name that matches nothing gives an empty listing, not an error as get and destroy do.
  EXPECT_EQ(reply(run(state, "a:b:nothing", vmm_commands::Unikernel_info{})),
            Success(vmm_commands::Unikernel_info_reply{}));
}

TEST_F(UnikernelCommandTest, GetAtEachCompressionLevel) {
  auto plain = solo5_config(64);
  auto packed = plain;
  packed.compressed = true;
  packed.image = vmm_compress::compress(6, plain.image);
  Vmmd_state state = running(Vmmd_state{}, "a:plain", plain);
  state = running(state, "a:packed", packed);

  // For the compressed image, 0 and -1 inflate it and 5 returns the stored bytes as they are: they
  // were packed at level 6 and are not packed again. For the plain image, 0 returns it unchanged
  // and 9 compresses it.
  struct Case {
    std::string name;
    std::int64_t level;
    bool compressed;
    std::string image;  // empty: compressed bytes of the plain image, checked by uncompressing
  } cases[] = {
      {"a:packed", 0, false, std::string(plain.image.view())},
      {"a:packed", -1, false, std::string(plain.image.view())},
      {"a:packed", 5, true, std::string(packed.image.view())},
      {"a:plain", 0, false, std::string(plain.image.view())},
      {"a:plain", 9, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.level));
    auto outcome = run(state, c.name, vmm_commands::Unikernel_get{c.level});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto image = std::get<vmm_commands::Unikernel_image>(reply(outcome));
    EXPECT_EQ(image.compressed, c.compressed);
    if (c.image.empty())
      EXPECT_EQ(vmm_compress::uncompress(image.image, 1 << 24), Result<std::string>(plain.image));
    else
      EXPECT_EQ(image.image, c.image);
  }
  // The -1 that inflates a:packed is refused for the plain image, as is 10: here the level would
  // have to drive a compression.
  EXPECT_EQ(run(state, "a:plain", vmm_commands::Unikernel_get{10}).error(), "Invalid level of compression: 10");
  EXPECT_EQ(run(state, "a:plain", vmm_commands::Unikernel_get{-1}).error(), "Invalid level of compression: -1");
  EXPECT_EQ(run(state, "a:none", vmm_commands::Unikernel_get{0}).error(), "get: no unikernel found");
}

// An image made for a get reply (here inflated) holds its tenant's share of
// the reply images until the reply is gone; a tenant whose share is full is
// refused, others are still served, and the stored image itself always goes.
TEST_F(UnikernelCommandTest, ImagesMadeForGetRepliesHoldTheirTenantsShare) {
  auto plain = solo5_config(64);
  auto packed = plain;
  packed.compressed = true;
  packed.image = vmm_compress::compress(6, plain.image);
  Vmmd_state state;
  for (const char* tenant : {"a", "b"})
    state.resources = vmm_resources::insert_policy(state.resources, path_of(tenant), policy(4, 512)).value();
  // The unikernel sits two levels down, yet its reply image counts for a, the first label of its
  // path.
  state = running(state, "a:sub:packed", packed);
  state = running(state, "b:packed", packed);
  shares::Shares& images = vmm_vmmd::reply_images();
  std::optional<shares::Shares::Holding> taken = images.holding("a");
  // With a limit L and an image of n bytes, L - n/2 is taken. The inflated image would bring the
  // share to about L + n/2, so it does not fit, although the share is not quite full.
  ASSERT_TRUE(taken->add(vmm_vmmd::reply_image_limits.per_tenant - plain.image.size() / 2));

  // The amount appears twice in the message, once as the total and once for a, because this
  // holding is the only one at the moment.
  EXPECT_EQ(run(state, "a:sub:packed", vmm_commands::Unikernel_get{0}).error(),
            fmt::format("no room for the image now: images waiting to be sent hold {} bytes, {} of them below a",
                        taken->amount(), taken->amount()));
  // Level 3 sends the stored bytes as they are. No new image is made, so nothing is charged and
  // the reply goes out even though a has no room.
  EXPECT_EQ(std::get<vmm_commands::Unikernel_image>(reply(run(state, "a:sub:packed", vmm_commands::Unikernel_get{3}))),
            (vmm_commands::Unikernel_image{true, packed.image}));
  {
    // The inner block ends the outcome's life, so that b's share can be seen to return to 0 right
    // after it.
    const auto outcome = run(state, "b:packed", vmm_commands::Unikernel_get{0});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(std::get<vmm_commands::Unikernel_image>(reply(outcome)).image, plain.image);
    EXPECT_GE(images.held("b"), plain.image.size());
  }
  EXPECT_EQ(images.held("b"), 0U);
  // Dropping the test's own holding makes room for a again. The outcome on the next line is a
  // temporary that dies with its statement, which is why the total is back at 0 and no holding is
  // left behind in the shared object.
  taken.reset();
  EXPECT_TRUE(run(state, "a:sub:packed", vmm_commands::Unikernel_get{0}).has_value());
  EXPECT_EQ(images.total(), 0U);
}

TEST_F(UnikernelCommandTest, DestroySignalsAndWaits) {
  const Vmmd_state state = running(Vmmd_state{}, "a:x", solo5_config(64));
  auto destroyed = run(state, "a:x", vmm_commands::Unikernel_destroy{});
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error();
  const auto* wait = std::get_if<vmm_vmmd::Wait>(&destroyed->second);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->name, name_of("a:x"));
  // The reply does not exist until the process has exited: Wait carries a function that turns the
  // exit into the reply. It is called by hand here.
  EXPECT_EQ(wait->on_exit(vmm_core::Signal{SIGTERM}), Success(vmm_commands::String{"destroyed unikernel"}));
  // The child must also have been reaped by now. A process that has ended but was not waited for
  // still accepts signals, and the second destroy below expects "No such process".
  EXPECT_TRUE(ended_by(pid_of(state, "a:x"), SIGTERM));
  // The record stays until the exit has been handled.
  EXPECT_TRUE(vmm_resources::find_unikernel(destroyed->first.resources, name_of("a:x")).has_value());

  // Signalling a process that is gone is only a warning.
  auto again = run(state, "a:x", vmm_commands::Unikernel_destroy{});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<vmm_vmmd::Wait>(again->second));
  EXPECT_EQ(log_.back().level, logs::Level::Warning);
  EXPECT_EQ(log_.back().text, "kill of [unikernel: a:x] failed: No such process");

  EXPECT_EQ(run(state, "a:y", vmm_commands::Unikernel_destroy{}).error(), "destroy: not found");
}

TEST_F(UnikernelCommandTest, DestroyOfARestartingNameCancelsTheRestart) {
  Vmmd_state state = running(Vmmd_state{}, "a:x", solo5_config(64));
  auto registered = vmm_vmmd::register_restart(state, name_of("a:x"), creator());
  ASSERT_TRUE(registered.has_value());
  // The process exits: its restart task's waiter is handed out and the name
  // is marked for re-creation.
  auto [exited, resolver] = vmm_vmmd::waiter(registered->first, name_of("a:x"));
  // The resolver is the sending end of the promise made by creator(); whoever gets it has to
  // deliver the exit to the waiting task.
  EXPECT_TRUE(resolver.has_value());
  EXPECT_TRUE(exited.restarting.contains("a:x"));
  EXPECT_FALSE(state_file_exists());

  auto destroyed = run(exited, "a:x", vmm_commands::Unikernel_destroy{});
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error();
  EXPECT_EQ(reply(destroyed), Success(vmm_commands::String{"destroyed: removed from restarting"}));
  // This destroy is the first step of the test to write the state file, and it writes it without
  // a:x, so nothing is left there to re-create.
  EXPECT_TRUE(state_file_exists());
  EXPECT_TRUE(state_file().first.all().empty());
  // may_restart returns a new state together with the answer whether the name may still be
  // re-created. The destroy has withdrawn the mark, so the answer turns to false.
  EXPECT_FALSE(vmm_vmmd::may_restart(destroyed->first, name_of("a:x")).second);
  // The state given in is untouched: there the restart is still pending.
  EXPECT_TRUE(vmm_vmmd::may_restart(exited, name_of("a:x")).second);
}

// Between an exit and the re-creation that follows it, other commands may
// rewrite the state file: it keeps the unikernel until the re-creation has
// happened or is given up.
TEST_F(UnikernelCommandTest, AnExitedUnikernelAwaitingItsRecreationStaysInTheStateFile) {
  // Reads the names from the unikernel half of the state file; the policies are in its second
  // half.
  const auto listed = [this] {
    std::vector<std::string> names;
    for (const auto& [name, config] : state_file().first.all()) names.push_back(name.to_string());
    return names;
  };
  // The policy itself does not matter. Adding one that the state does not hold yet makes the
  // daemon rewrite the state file from that state, as an unrelated command would.
  const auto add_policy = [](const Vmmd_state& state) {
    const auto added = vmm_vmmd::handle_policy_cmd(state, name_of("b:"),
                                                   vmm_commands::Policy_cmd{vmm_commands::Policy_add{policy(1, 64)}});
    EXPECT_TRUE(added.has_value()) << added.error();
    return added->first;
  };
  const Vmmd_state state = running(running(Vmmd_state{}, "a:x", solo5_config(64)), "a:y", solo5_config(32));
  // Both kinds of waiter are taken through the same exit. The restart task gives up through
  // may_restart, a destroy through give_up_recreation. Dereferencing register_restart unchecked is
  // fine because the state has no waiter for a:x yet.
  for (const bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "restart task" : "destroy");
    auto [waiting, task] = restarts ? *vmm_vmmd::register_restart(state, name_of("a:x"), creator())
                                    : vmm_vmmd::register_waiter(state, name_of("a:x"), creator());
    auto [exited, resolver] = vmm_vmmd::waiter(waiting, name_of("a:x"));
    ASSERT_TRUE(resolver.has_value());
    const Vmmd_state rewritten = add_policy(exited);
    EXPECT_EQ(listed(), (std::vector<std::string>{"a:x", "a:y"}));

    // Given up (no restart follows, or the destroy is done): the next
    // rewrite drops it.
    const Vmmd_state after = restarts ? vmm_vmmd::may_restart(rewritten, name_of("a:x")).first
                                      : vmm_vmmd::give_up_recreation(rewritten, name_of("a:x"));
    vmm_vmmd::dump_state(after);
    EXPECT_EQ(listed(), std::vector<std::string>{"a:y"});
    add_policy(after);
    EXPECT_EQ(listed(), std::vector<std::string>{"a:y"});
  }
}

// A name ending in a colon, such as a:b:, has a path but no label, so it cannot denote a single
// unikernel.
TEST_F(UnikernelCommandTest, PathOnlyNamesAreRefusedBeforeAnyHostWork) {
  const std::string refusal = "path used instead of name";
  const Vmmd_state state;
  EXPECT_EQ(vmm_vmmd::handle_create(state, name_of("a:b:"), true, solo5_config(64)).error(), refusal);
  EXPECT_EQ(run(state, "a:b:", vmm_commands::Unikernel_force_create{solo5_config(64)}).error(), refusal);
  EXPECT_EQ(run(state, "a:b:", vmm_commands::Unikernel_restart{std::nullopt}).error(), refusal);
  // The empty fifo directory shows that the refusals came before a console fifo was made.
  EXPECT_TRUE(fs::is_empty(tmp_.file("fifo")));
}

// The path-only name a: shares its key sequence with the unikernel :a, which
// sits one level above the path.
TEST_F(UnikernelCommandTest, PathOnlyNameNeverReachesTheUnikernelOneLevelUp) {
  Vmmd_state state = running(Vmmd_state{}, ":a", solo5_config(64));
  state = running(state, "a:x", solo5_config(32));
  // These commands act on one unikernel and so need a label. The info commands are left out
  // because they accept a path, which is tested further down.
  const vmm_commands::Unikernel_cmd commands[] = {
      vmm_commands::Unikernel_destroy{},
      vmm_commands::Unikernel_get{0},
      vmm_commands::Unikernel_restart{std::nullopt},
      vmm_commands::Unikernel_force_create{solo5_config(64)},
      vmm_commands::Unikernel_create{solo5_config(64)},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(vmm_commands::pp(vmm_commands::Command{command}));
    const auto refused = run(state, "a:", command);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "path used instead of name");
  }
  // Had a command resolved a: to :a, the destroy, restart or forced create would have sent SIGTERM
  // to this process.
  EXPECT_TRUE(alive(pid_of(state, ":a")));
  EXPECT_TRUE(state.waiters.empty());

  // A listing of the path holds what is below it, and not :a.
  const auto x = *vmm_resources::find_unikernel(state.resources, name_of("a:x"));
  // a:x has no block devices, so a lookup that finds nothing is enough to build the expected info.
  const vmm_core::Block_size_lookup no_blocks = [](const std::string&) { return std::optional<std::int64_t>{}; };
  EXPECT_EQ(reply(run(state, "a:", vmm_commands::Unikernel_info{})),
            Success(vmm_commands::Unikernel_info_reply{{{name_of("x"), vmm_core::Unikernel::info(no_blocks, x)}}}));
  EXPECT_EQ(reply(run(running(Vmmd_state{}, ":b", solo5_config(16)), "b:", vmm_commands::Old_unikernel_info5{})),
            Success(vmm_commands::Old_unikernel_info5_reply{}));
}

TEST_F(UnikernelCommandTest, ForceCreateDiscountsTheRunningInstance) {
  Vmmd_state state;
  // Room for two unikernels and 1024 MB. The two recorded next fill the count and use 700 MB.
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(2, 1024));
  state = running(state, "a:x", solo5_config(600));
  state = running(state, "a:y", solo5_config(100));

  // 600 MB more would exceed the policy only if the old instance counted.
  const auto config = solo5_config(600);
  // The 600 MB of the running a:x are taken off first, which leaves 100 MB in use. 100 + 925 =
  // 1025 is one more than the 1024 MB allowed, and the message shows the discounted 100, not 700.
  auto too_big = run(state, "a:x", vmm_commands::Unikernel_force_create{solo5_config(925)});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "maximum allowed memory (1024, used 100) would be exceeded (requesting 925)");
  // The checks come before the signal, so a refused forced create costs nothing: the old instance
  // keeps running.
  EXPECT_TRUE(alive(pid_of(state, "a:x")));

  // Without a:x, 100 + 600 = 700 MB fits and the count ends at two. With the old instance counted
  // it would be 1300 MB and three unikernels.
  auto forced = run(state, "a:x", vmm_commands::Unikernel_force_create{config});
  ASSERT_TRUE(forced.has_value()) << forced.error();
  // Nothing is created yet. The step tells the caller which name to wait for, and which name and
  // configuration to create once that one has exited.
  const auto* replace = std::get_if<vmm_vmmd::Wait_and_create>(&forced->second);
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(replace->name, name_of("a:x"));
  EXPECT_EQ(replace->create_name, name_of("a:x"));
  EXPECT_EQ(replace->config, config);
  EXPECT_TRUE(ended_by(pid_of(state, "a:x"), SIGTERM));

  // Not running: a pending wait is withdrawn and the create goes ahead.
  auto [waiting, task] = vmm_vmmd::register_waiter(state, name_of("b:z"), creator());
  auto fresh = run(waiting, "b:z", vmm_commands::Unikernel_force_create{solo5_config(100)});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  // With no old instance to wait for, the step is a plain Create.
  EXPECT_TRUE(std::holds_alternative<vmm_vmmd::Create>(fresh->second));
  EXPECT_FALSE(fresh->first.waiters.contains("b:z"));
  // The withdrawal shows in the returned state only; the state given in keeps its waiter.
  EXPECT_TRUE(waiting.waiters.contains("b:z"));
  EXPECT_FALSE(state_file_exists());
  // A third unikernel at a: would exceed the count.
  EXPECT_EQ(run(state, "a:z", vmm_commands::Unikernel_force_create{solo5_config(100)}).error(),
            "maximum amount of unikernels (2) reached");
}

TEST_F(UnikernelCommandTest, RestartKeepsMemoryCpusAndBootPartition) {
  Vmmd_state state;
  // The policy has room for exactly one unikernel, so a restart can pass only if the running
  // instance is left out of the count.
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(1, 256));
  auto config = solo5_config(64, {"service"});
  config.cpus = 1;
  config.linux_boot_partition = "part1";
  config.argv = std::vector<std::string>{"old"};
  state = running(state, "a:x", config);

  // Memory, cpus and boot partition differ from those of the running configuration, so taking them
  // over would show. The 4096 MB would also break the policy's 256 MB if they were counted.
  vmm_core::Unikernel_arguments arguments;
  arguments.fail_behaviour = vmm_core::Restart{vmm_core::Int_set{2}};
  arguments.startup = 10;
  arguments.add_name = true;
  arguments.cpuids = {1};
  arguments.memory = 4096;
  arguments.cpus = 8;
  arguments.linux_boot_partition = "part9";
  arguments.bridges = {{"service", std::nullopt, std::nullopt}};
  arguments.argv = std::vector<std::string>{"new"};

  // Unchanged arguments: the running instance's own usage does not count.
  auto same = run(state, "a:x", vmm_commands::Unikernel_restart{std::nullopt});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(std::get<vmm_vmmd::Wait_and_create>(same->second).config, config);
  EXPECT_TRUE(ended_by(pid_of(state, "a:x"), SIGTERM));

  // The previous process has ended, so its record is taken out and running() enters a new process
  // under the same name. Counters and resources, and with them the policy, are carried over;
  // waiters and pending restarts are not.
  state = running(Vmmd_state{state.console_counter, state.stats_counter,
                             *vmm_resources::remove_unikernel(state.resources, name_of("a:x")), {}, {}, false},
                  "a:x", config);
  auto changed = run(state, "a:x", vmm_commands::Unikernel_restart{arguments});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  // Starts from the old configuration and takes over five fields from the arguments. Memory 64,
  // one cpu and part1 stay, and the bridges are the same in both.
  auto expected = config;
  expected.fail_behaviour = arguments.fail_behaviour;
  expected.startup = 10;
  expected.add_name = true;
  expected.cpuids = {1};
  expected.argv = arguments.argv;
  EXPECT_EQ(std::get<vmm_vmmd::Wait_and_create>(changed->second).config, expected);
  EXPECT_TRUE(ended_by(pid_of(state, "a:x"), SIGTERM));

  // A bridge outside the policy, or devices the image lacks: refused, and the
  // running unikernel is left alone.
  state = running(Vmmd_state{state.console_counter, state.stats_counter,
                             *vmm_resources::remove_unikernel(state.resources, name_of("a:x")), {}, {}, false},
                  "a:x", config);
  auto bridged = arguments;
  // The device keeps the name the image asks for, service, but is attached to the host bridge
  // other, which the policy does not list.
  bridged.bridges = {{"service", std::string("other"), std::nullopt}};
  EXPECT_EQ(run(state, "a:x", vmm_commands::Unikernel_restart{bridged}).error(),
            "bridges other not allowed by policy");
  auto renamed = arguments;
  // The other way round: the host bridge service is allowed, but the image has no device called
  // admin. The policy check passes and the comparison with the image's devices refuses it.
  renamed.bridges = {{"admin", std::string("service"), std::nullopt}};
  auto mismatch = run(state, "a:x", vmm_commands::Unikernel_restart{renamed});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(alive(pid_of(state, "a:x")));

  // Not running: as a destroy without rewriting the state file.
  EXPECT_EQ(run(state, "a:y", vmm_commands::Unikernel_restart{std::nullopt}).error(), "destroy: not found");
  // This holds for the whole test: neither the accepted restarts nor the refused ones wrote the
  // state file.
  EXPECT_FALSE(state_file_exists());
}

TEST_F(UnikernelCommandTest, RestartChecksTheDevicesOfACompressedImageUncompressed) {
  Vmmd_state state;
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(2, 256));
  auto packed = solo5_config(64, {"service"});
  packed.compressed = true;
  // The devices are described inside the image, so a restart has to inflate it before it can
  // compare them with the configuration.
  packed.image = vmm_compress::compress(6, packed.image);
  auto broken = packed;
  // The compressed flag stays set while the bytes are no zlib stream, so the inflation fails.
  broken.image = "not zlib";
  state = running(running(state, "a:packed", packed), "a:broken", broken);

  const auto restarted = run(state, "a:packed", vmm_commands::Unikernel_restart{std::nullopt});
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(ended_by(pid_of(state, "a:packed"), SIGTERM));

  // The expected text is taken from the decompressor itself, so this test does not depend on its
  // wording.
  const auto expected_uncompress = vmm_compress::uncompress("not zlib", std::size_t{1} << 30);
  ASSERT_FALSE(expected_uncompress.has_value());
  EXPECT_EQ(run(state, "a:broken", vmm_commands::Unikernel_restart{std::nullopt}).error(),
            "failed to uncompress: " + expected_uncompress.error());
  EXPECT_TRUE(alive(pid_of(state, "a:broken")));
}

TEST_F(UnikernelCommandTest, ALaterWaiterSupersedesTheEarlierOne) {
  const Vmmd_state state = running(Vmmd_state{}, "a:x", solo5_config(64));
  // The restart task, then a forced create, then a destroy: each supersedes
  // the one before, whose wait ends without an exit.
  auto restart = vmm_vmmd::register_restart(state, name_of("a:x"), creator());
  ASSERT_TRUE(restart.has_value());
  auto [forcing, force_task] = vmm_vmmd::register_waiter(restart->first, name_of("a:x"), creator());
  auto [destroying, destroy_task] = vmm_vmmd::register_waiter(forcing, name_of("a:x"), creator());
  // Unlike register_waiter, register_restart does not take over: if a waiter is already there, it
  // returns nothing and logs an error. A pending destroy or forced create thus cannot be displaced
  // by a restart task.
  EXPECT_FALSE(vmm_vmmd::register_restart(destroying, name_of("a:x"), creator()).has_value());
  EXPECT_TRUE(logged(logs::Level::Error, "restart attempted to overwrite waiter"));
  for (const Exit_task& superseded : {restart->second, force_task}) {
    // Two levels of optional: the outer one is empty if the wait did not end at all, the inner one
    // if it ended without an exit. A superseded wait must end, or its task would hang, but must
    // bring no exit.
    const auto ended = run_to_end(io_, superseded.wait());
    ASSERT_TRUE(ended.has_value()) << "a superseded wait never ended";
    EXPECT_FALSE(ended->has_value());
  }

  // The exit goes to the last waiter only.
  auto [after, resolver] = vmm_vmmd::waiter(destroying, name_of("a:x"));
  ASSERT_TRUE(resolver.has_value());
  resolver->resolve(vmm_core::Exit{0});
  EXPECT_EQ(test_support::run_task(io_, destroy_task.wait()), std::optional<vmm_core::Process_exit>(vmm_core::Exit{0}));
  // Ended and resolved are different things: both superseded waits are over, yet no exit was
  // delivered to them.
  EXPECT_FALSE(force_task.resolved());
  EXPECT_FALSE(restart->second.resolved());
  // Taking the waiter for an exit also removes the unikernel's record, so the returned state has
  // neither.
  EXPECT_FALSE(vmm_resources::find_unikernel(after.resources, name_of("a:x")).has_value());
  EXPECT_TRUE(after.waiters.empty());
  // The waiter's owner rewrites the state file, not the exit.
  EXPECT_FALSE(state_file_exists());

  // A destroy of a name that is not running drops its waiter.
  auto [waiting, task] = vmm_vmmd::register_waiter(Vmmd_state{}, name_of("a:y"), creator());
  auto stopped = run(waiting, "a:y", vmm_commands::Unikernel_destroy{});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(reply(stopped), Success(vmm_commands::String{"destroyed: removed waiter"}));
  // Dropping the waiter ends its wait without an exit, in the same way as superseding it, so a
  // task that still waits is released.
  const auto dropped = run_to_end(io_, task.wait());
  ASSERT_TRUE(dropped.has_value()) << "a dropped waiter's wait never ended";
  EXPECT_FALSE(dropped->has_value());
}

TEST_F(UnikernelCommandTest, ExitWithoutWaiterRewritesTheStateFileUnlessShuttingDown) {
  Vmmd_state state = running(Vmmd_state{}, "a:x", solo5_config(64));
  state = running(state, "a:y", solo5_config(64));
  vmm_vmmd::dump_state(state);
  // Without a waiter there is nobody to store the change later, so handling the exit rewrites the
  // file itself: two unikernels become one.
  auto [after, none] = vmm_vmmd::waiter(state, name_of("a:x"));
  EXPECT_FALSE(none.has_value());
  ASSERT_EQ(state_file().first.all().size(), 1u);

  // During shutdown the same exit still removes a:y from the state but leaves the file alone. The
  // file goes on listing a:y, so a later start can find it there.
  auto shutting = after;
  shutting.in_shutdown = true;
  auto [gone, nobody] = vmm_vmmd::waiter(shutting, name_of("a:y"));
  EXPECT_FALSE(nobody.has_value());
  EXPECT_EQ(state_file().first.all().size(), 1u);
  EXPECT_TRUE(gone.resources.unikernels.all().empty());
}

TEST_F(UnikernelCommandTest, KillallSignalsInPreOrderAndReturnsTasksReversed) {
  Vmmd_state state = running(Vmmd_state{}, "b:x", solo5_config(64));
  state = running(state, "a:y", solo5_config(64));
  const pid_t x = pid_of(state, "b:x");
  const pid_t y = pid_of(state, "a:y");
  // a:y is signalled before b:x, although b:x was recorded first. The tasks come in the opposite
  // order, so tasks[0] belongs to b:x and tasks[1] to a:y.
  const auto [after, tasks] = vmm_vmmd::killall(state, creator());
  EXPECT_TRUE(after.in_shutdown);
  EXPECT_FALSE(state.in_shutdown);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_TRUE(ended_by(x, SIGTERM));
  EXPECT_TRUE(ended_by(y, SIGTERM));

  // The exit of a:y wakes the last task, then b:x the first.
  auto [y_gone, y_waiter] = vmm_vmmd::waiter(after, name_of("a:y"));
  ASSERT_TRUE(y_waiter.has_value());
  y_waiter->resolve(vmm_core::Signal{SIGTERM});
  // resolved() changes as soon as resolve() is called; io_ is not run in this test.
  EXPECT_FALSE(tasks[0].resolved());
  EXPECT_TRUE(tasks[1].resolved());
  auto [x_gone, x_waiter] = vmm_vmmd::waiter(y_gone, name_of("b:x"));
  ASSERT_TRUE(x_waiter.has_value());
  x_waiter->resolve(vmm_core::Signal{SIGTERM});
  EXPECT_TRUE(tasks[0].resolved());
  EXPECT_FALSE(state_file_exists());
}

TEST_F(UnikernelCommandTest, ShutdownSupersedesPendingWaitsAndNeitherCreatesNorWrites) {
  const Vmmd_state state = running(Vmmd_state{}, "a:x", solo5_config(64));
  vmm_vmmd::dump_state(state);
  auto [forcing, force_task] = vmm_vmmd::register_waiter(state, name_of("a:x"), creator());
  // killall registers its own waiter for a:x, which supersedes the one of the forced create. The
  // forced create's wait then ends without an exit, so it has no reason to go on and create.
  const auto [after, tasks] = vmm_vmmd::killall(forcing, creator());
  const auto superseded = run_to_end(io_, force_task.wait());
  ASSERT_TRUE(superseded.has_value()) << "the forced create's wait never ended";
  EXPECT_FALSE(superseded->has_value());
  EXPECT_TRUE(ended_by(pid_of(state, "a:x"), SIGTERM));

  EXPECT_EQ(vmm_vmmd::handle_create(after, name_of("a:x"), true, solo5_config(64)).error(), "daemon is shutting down");
  // The state dumped no longer holds a:x, but it is marked as shutting down, so dump_state leaves
  // the file as it is and the one stored unikernel stays listed.
  vmm_vmmd::dump_state(vmm_vmmd::remove_resources(after, name_of("a:x")));
  EXPECT_EQ(state_file().first.all().size(), 1u);
}

TEST_F(UnikernelCommandTest, KillallPassesOverAProcessThatHasGone) {
  Vmmd_state state = running(Vmmd_state{}, "a:gone", solo5_config(64));
  state = running(state, "a:live", solo5_config(64));
  const pid_t gone = pid_of(state, "a:gone");
  // Killed and reaped by hand, so that the pid no longer exists when killall signals it. Taking it
  // off children_ keeps the fixture from acting on a number the system may have given to another
  // process.
  ASSERT_EQ(::kill(gone, SIGKILL), 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::erase(children_, gone);
  const auto [after, tasks] = vmm_vmmd::killall(state, creator());
  // The process that is gone still gets a task and a waiter. Its failed signal must not stop
  // killall from going on to a:live.
  EXPECT_EQ(tasks.size(), 2u);
  EXPECT_EQ(after.waiters.size(), 2u);
  EXPECT_TRUE(ended_by(pid_of(state, "a:live"), SIGTERM));
}

// The real two-phase create with the stand-in tender.
class CreateTest : public UnikernelCommandTest {
 protected:
  // Puts the test tender under the name solo5-hvt in the directory of db_, so that the creates
  // below start a real process.
  void SetUp() override {
    UnikernelCommandTest::SetUp();
    fs::copy_file(std::string(QUORVEL_TEST_TOOLS) + "/solo5_tender", db_.file("solo5-hvt"));
  }
  void TearDown() override {
    for (const int fd : readers_) ::close(fd);
    UnikernelCommandTest::TearDown();
  }
  // The console daemon's end of the fifo, which the start waits for.
  void open_console(const std::string& name) {
    // The fifo must exist already, so this belongs after the first phase of handle_create. With
    // O_NONBLOCK, opening the reading end returns at once even though there is no writer yet. The
    // ASSERT ends just this helper on failure, not the test that called it.
    const int fd = ::open(name_of(name).fifo_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    readers_.push_back(fd);
  }
  static Unikernel_config runnable(std::int64_t memory) {
    auto config = solo5_config(memory);
    config.argv = std::vector<std::string>{"run"};
    return config;
  }
  // Kept open until TearDown, so that the fifos have a reader while the unikernels run.
  std::vector<int> readers_;
};

TEST_F(CreateTest, TwoPhasesThenExit) {
  Vmmd_state state;
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(3, 512));
  auto first = vmm_vmmd::handle_create(state, name_of("a:x"), true, runnable(64));
  ASSERT_TRUE(first.has_value()) << first.error();
  auto [prepared, pending] = std::move(*first);
  // The message carries the counter's value before the step, 1, and the prepared state holds the
  // next one, 2. The state given in still says 1, so a later create has to start from the returned
  // state or the number would be used twice.
  EXPECT_EQ(pending.console_message.header.sequence, 1);
  EXPECT_EQ(pending.console_message.header.name, name_of("a:x"));
  EXPECT_EQ(pending.console_message.payload,
            vmm_commands::Payload(vmm_commands::Command(vmm_commands::Console_cmd(vmm_commands::Console_add{3}))));
  EXPECT_EQ(prepared.console_counter, 2);
  EXPECT_EQ(state.console_counter, 1);
  EXPECT_TRUE(fs::exists(name_of("a:x").image_file()));

  open_console("a:x");
  // The second phase takes the state as it is at that moment, passed in by the caller, and not the
  // one from the first phase, because other commands may have been handled in between.
  auto created = pending.on_success(prepared);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->reply, vmm_commands::Payload(Success(vmm_commands::String{"created unikernel"})));
  EXPECT_EQ(created->stats_add.header.sequence, 1);
  // Starting the unikernel uses up a stats number, 1, and moves that counter to 2. The console
  // counter moved in the first phase and stays at 2.
  EXPECT_EQ(created->state.stats_counter, 2);
  EXPECT_EQ(created->state.console_counter, 2);
  const auto unikernel = created->unikernel;
  const auto recorded = vmm_resources::find_unikernel(created->state.resources, name_of("a:x"));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, unikernel.pid);
  EXPECT_EQ(recorded->config, runnable(64));
  EXPECT_EQ(state_file().first.find(name_of("a:x")), std::optional(runnable(64)));

  // Running: refused before any host work; the counter does not move.
  auto again = vmm_vmmd::handle_create(created->state, name_of("a:x"), true, runnable(64));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unikernel with same name is already running");

  // The next console message is the second one.
  auto second = vmm_vmmd::handle_create(created->state, name_of("a:y"), false, runnable(64));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->second.console_message.header.sequence, 2);
  // Called here also to undo the first phase: a:y is not started, and its prepared files should
  // not stay behind.
  EXPECT_EQ(second->second.on_failure(), vmm_commands::Failure{"could not create unikernel: console failed"});

  // The exit: host resources freed, Stats_remove numbered next, forgotten,
  // and the state file rewritten without it.
  const auto destroyed = vmm_vmmd::handle_unikernel_cmd(created->state, name_of("a:x"), vmm_commands::Unikernel_destroy{});
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error();
  int status = 0;
  // The tender is a child of the test process, so it has to be reaped here, where the daemon would
  // learn of the exit.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(unikernel.pid), &status, 0), unikernel.pid);
  auto [shut, remove] = vmm_vmmd::handle_shutdown(created->state, name_of("a:x"), unikernel, vmm_core::Signal{SIGTERM});
  // Number 2 follows the 1 of the stats_add message, since both draw on the same counter.
  EXPECT_EQ(remove.header.sequence, 2);
  EXPECT_EQ(remove.payload,
            vmm_commands::Payload(vmm_commands::Command(vmm_commands::Stats_cmd(vmm_commands::Stats_remove{}))));
  EXPECT_FALSE(fs::exists(name_of("a:x").image_file()));
  EXPECT_FALSE(fs::exists(name_of("a:x").fifo_file()));
  auto [gone, waiter] = vmm_vmmd::waiter(shut, name_of("a:x"));
  // No waiter was registered for a:x in this state, so it is the call above that rewrites the
  // file.
  EXPECT_FALSE(waiter.has_value());
  EXPECT_EQ(state_file().first.find(name_of("a:x")), std::nullopt);
}

TEST_F(CreateTest, SecondPhaseChecksAgainAndTheFailureFreesWhatWasPrepared) {
  Vmmd_state state;
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(1, 512));
  auto first = vmm_vmmd::handle_create(state, name_of("a:x"), true, runnable(64));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(fs::exists(name_of("a:x").image_file()));
  EXPECT_TRUE(fs::exists(name_of("a:x").fifo_file()));

  // Meanwhile another unikernel took the only place under a.
  const Vmmd_state current = running(first->first, "a:other", solo5_config(64));
  auto created = first->second.on_success(current);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "maximum amount of unikernels (1) reached");
  // The caller has to run on_failure after a refused second phase as well as after a console
  // failure. It yields the fixed reply and frees the image and the fifo checked next.
  EXPECT_EQ(first->second.on_failure(), vmm_commands::Failure{"could not create unikernel: console failed"});
  EXPECT_FALSE(fs::exists(name_of("a:x").image_file()));
  EXPECT_FALSE(fs::exists(name_of("a:x").fifo_file()));

  // A check that fails in the first phase prepares nothing.
  auto refused = vmm_vmmd::handle_create(current, name_of("a:y"), true, runnable(64));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "maximum amount of unikernels (1) reached");
  EXPECT_FALSE(fs::exists(name_of("a:y").image_file()));
  EXPECT_FALSE(state_file_exists());
}

// A change that the state file cannot take, while shutting down or when
// the write fails, is not answered with success: a command fails and
// changes nothing, the file stays as it was. A creation, whose unikernel
// runs by then, says so in its failure.
TEST_F(CreateTest, ChangesThatCannotBeStoredAreFailures) {
  Vmmd_state state;
  state.resources = *vmm_resources::insert_policy(state.resources, path_of("a"), policy(3, 512));
  auto restarts = vmm_vmmd::register_restart(running(state, "a:x", solo5_config(64)), name_of("a:x"), creator());
  ASSERT_TRUE(restarts.has_value());
  // Exited, with its restart pending.
  const Vmmd_state exited = vmm_vmmd::waiter(restarts->first, name_of("a:x")).first;
  vmm_vmmd::dump_state(exited);
  // Kept as raw bytes, so that the comparisons below notice a changed byte and not just a changed
  // set of names.
  const std::string stored = test_support::read_file(db_.file("state"));

  const auto failure = [](const Result<Outcome>& outcome) { return outcome ? "success" : outcome.error(); };
  // Runs four changing commands against one state. They must fail with their own wording followed
  // by the same reason, and the file must still hold the stored bytes afterwards.
  const auto refused = [&](const Vmmd_state& current, const std::string& reason) {
    const std::string cannot = ", the state file cannot be written: " + reason;
    const vmm_commands::Policy_cmd add = vmm_commands::Policy_add{policy(1, 64)};
    EXPECT_EQ(failure(vmm_vmmd::handle_policy_cmd(current, name_of("b:"), add)), "policy not added" + cannot);
    const vmm_commands::Policy_cmd remove = vmm_commands::Policy_remove{};
    EXPECT_EQ(failure(vmm_vmmd::handle_policy_cmd(current, name_of("a:"), remove)), "policy not removed" + cannot);
    // a:x is not running but waits for its re-creation, so both destroy and restart come down to
    // cancelling that. The change would have to be stored, hence the same failure for both.
    EXPECT_EQ(failure(run(current, "a:x", vmm_commands::Unikernel_destroy{})), "not destroyed" + cannot);
    EXPECT_EQ(failure(run(current, "a:x", vmm_commands::Unikernel_restart{})), "not destroyed" + cannot);
    EXPECT_EQ(test_support::read_file(db_.file("state")), stored);
  };
  Vmmd_state shutting = exited;
  shutting.in_shutdown = true;
  refused(shutting, "daemon is shutting down");
  // The old file cannot make way for the new one.
  fs::create_directories(db_.file("state.bak/taken"));
  // state.bak is now a directory with something in it. Removing it as a file fails with the
  // system's "Is a directory", so the old state file stays in place and the new one cannot be
  // written.
  const std::string write_failure = "remove " + db_.file("state.bak") + ": Is a directory";
  refused(exited, write_failure);

  // The first phase does not write the state file, so it succeeds in spite of the blocked backup.
  auto first = vmm_vmmd::handle_create(exited, name_of("a:y"), true, runnable(64));
  ASSERT_TRUE(first.has_value()) << first.error();
  open_console("a:y");
  // The result holds a value although its reply is a failure. The process runs and is recorded in
  // the new state, so the caller must keep that state or it would lose track of the unikernel.
  auto created = first->second.on_success(first->first);
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto pid = static_cast<pid_t>(created->unikernel.pid);
  EXPECT_EQ(created->reply, vmm_commands::Payload(vmm_commands::Failure{
                                "unikernel created, but the state file cannot be written: " + write_failure}));
  EXPECT_TRUE(vmm_resources::find_unikernel(created->state.resources, name_of("a:y")).has_value());
  EXPECT_EQ(test_support::read_file(db_.file("state")), stored);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The used amount is passed as text because it can be larger than a signed 64-bit number holds,
// such as 2^63 further down.
std::string not_countable(std::int64_t memory, const std::string& used, const std::string& path) {
  return fmt::format("memory of {} MB cannot be counted with the {} MB in use at and below {} (the sum does not fit "
                     "in 64 bits)",
                     memory, used, path);
}

// A forced create is refused at once when its memory cannot be counted with
// what runs, before its old instance is stopped; a create when it is
// created.
TEST_F(CreateTest, CreatesWhoseMemoryCannotBeCountedWithWhatRunsAreRefused) {
  const std::int64_t huge = std::int64_t{1} << 62;
  const std::string running_huge = std::to_string(huge);
  Vmmd_state state = running(Vmmd_state{}, "z:a", solo5_config(huge));
  // With 2^62 MB running in z:a, another 2^62 makes 2^63, one more than fits, while 2^62 - 1
  // brings the sum to exactly 2^63 - 1 and passes. :x lies at the root, so z:a counts there too
  // and the message names the path as a single colon. For z:a itself a plain create stops at the
  // name, but a forced one leaves the old instance out, so even the largest value fits.
  const struct {
    std::string name;
    std::int64_t memory;
    std::string created;  // empty: accepted
    std::string forced;
  } cases[] = {
      {"z:b", huge, not_countable(huge, running_huge, "z:"), not_countable(huge, running_huge, "z:")},
      {":x", huge, not_countable(huge, running_huge, ":"), not_countable(huge, running_huge, ":")},
      {"z:b", huge - 1, "", ""},
      // The running instance gives way to its replacement.
      {"z:a", std::numeric_limits<std::int64_t>::max(), "Unikernel with same name is already running", ""},
  };
  for (const auto& c : cases) {
    const auto config = runnable(c.memory);
    const auto created = vmm_vmmd::handle_create(state, name_of(c.name), false, config);
    // An accepted create has prepared host files. They are freed at once because the unikernel is
    // not going to be started.
    if (created) created->second.on_failure();
    const auto forced = run(state, c.name, vmm_commands::Unikernel_force_create{config});
    EXPECT_EQ(created ? "" : created.error(), c.created) << c.name << " " << c.memory;
    EXPECT_EQ(forced ? "" : forced.error(), c.forced) << c.name << " " << c.memory;
  }
  // The signal comes from the last case, the accepted forced create of z:a. The names in the other
  // cases are not running, so there was nothing to stop.
  EXPECT_TRUE(ended_by(pid_of(state, "z:a"), SIGTERM));
}

// A state restored from an older file may hold sums beyond 64 bits. A
// restart that could not be created in it is refused before its unikernel
// is stopped, as the forced create of the same configuration is; the
// arguments' memory does not count, as the restart keeps the old one.
TEST_F(CreateTest, RestartsWhoseMemoryCannotBeCountedWithWhatRunsAreRefusedBeforeTheStop) {
  const std::int64_t huge = std::int64_t{1} << 62;
  Vmmd_state state;
  for (const std::string name : {"z:a", "z:b", "z:c"}) state = running(state, name, solo5_config(huge));
  // The instance to be replaced is left out, so the other two count: 2^62 + 2^62 = 2^63 MB in use
  // below z:, to which its own 2^62 cannot be added.
  const std::string refusal = not_countable(huge, "9223372036854775808", "z:");
  const auto failure = [](const Result<Outcome>& outcome) { return outcome ? "accepted" : outcome.error(); };

  EXPECT_EQ(failure(run(state, "z:a", vmm_commands::Unikernel_force_create{solo5_config(huge)})), refusal);
  EXPECT_EQ(failure(run(state, "z:a", vmm_commands::Unikernel_restart{std::nullopt})), refusal);
  vmm_core::Unikernel_arguments arguments;
  // The refusal must still speak of 2^62 MB and not of 1, which shows that the memory given with
  // the restart was not used.
  arguments.memory = 1;
  EXPECT_EQ(failure(run(state, "z:a", vmm_commands::Unikernel_restart{arguments})), refusal);
  EXPECT_TRUE(alive(pid_of(state, "z:a")));
}

// A forced create or a restart is created once the old instance has
// exited, and another creation may have come in between: what is counted
// is what runs at each phase of the creation, not what ran when the
// command was decided.
TEST_F(CreateTest, MemoryIsCountedWithWhatRunsWhenTheUnikernelIsCreated) {
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // Just 1 MB on top of the largest value is too much. The two unikernels live under x: and y:, so
  // they are first counted together at the root, the path named in the message.
  const std::string refusal = not_countable(largest, "1", ":");

  // Decided while the old instance of 0 MB ran alone.
  const Vmmd_state before = running(Vmmd_state{}, "x:a", solo5_config(0));
  // Accepted, because the only thing running is the instance to be replaced and nothing else has
  // to be counted.
  ASSERT_TRUE(run(before, "x:a", vmm_commands::Unikernel_force_create{runnable(largest)}).has_value());

  // Created after it has exited, while another of 1 MB runs.
  const Vmmd_state after = running(Vmmd_state{}, "y:b", solo5_config(1));
  auto refused = vmm_vmmd::handle_create(after, name_of("x:a"), true, runnable(largest));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_FALSE(fs::exists(name_of("x:a").image_file()));

  // The other one came while the console daemon was asked.
  auto first = vmm_vmmd::handle_create(Vmmd_state{}, name_of("x:a"), true, runnable(largest));
  ASSERT_TRUE(first.has_value()) << first.error();
  // Added between the two phases, so the first phase saw an empty state and just the second can
  // notice the sum.
  const Vmmd_state current = running(first->first, "y:b", solo5_config(1));
  auto created = first->second.on_success(current);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), refusal);
  first->second.on_failure();
  EXPECT_FALSE(fs::exists(name_of("x:a").image_file()));
  EXPECT_FALSE(state_file_exists());

  // A stored configuration that the start-up re-creates is taken as it is.
  Vmmd_state restoring = after;
  // Apart from this entry, the call below is the one refused above: same state, name and
  // configuration. The entry in unrestored is what lets it through, and it has to do so in both
  // phases.
  restoring.unrestored = restoring.unrestored.insert(name_of("x:a"), runnable(largest)).first;
  auto restored = vmm_vmmd::handle_create(restoring, name_of("x:a"), true, runnable(largest));
  ASSERT_TRUE(restored.has_value()) << restored.error();
  open_console("x:a");
  auto started = restored->second.on_success(restored->first);
  ASSERT_TRUE(started.has_value()) << started.error();
  // This process was started by the creation and not by running(), so the test kills and reaps it
  // itself.
  const auto pid = static_cast<pid_t>(started->unikernel.pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(CreateTest, ZvolDevicesMustBeWellFormedBeforeAnythingIsPrepared) {
  // Zvol devices are allowed for a: here, so the refusal must come from the form of the device
  // path and not from a lack of permission.
  Vmmd_state state = vmm_vmmd::allow_dev_zvol(Vmmd_state{}, path_of("a"));
  auto config = runnable(64);
  // The path begins with /dev/zvol/ but leads to /etc/shadow once its dots are resolved, so
  // looking at the prefix alone would not be enough.
  config.block_devices = {{"disk", std::string("/dev/zvol/../../etc/shadow"), std::nullopt}};
  auto refused = vmm_vmmd::handle_create(state, name_of("a:x"), false, config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("block device /dev/zvol/../../etc/shadow is not a valid zvol device"))
      << refused.error();
  EXPECT_FALSE(fs::exists(name_of("a:x").image_file()));
}

}  // namespace
}  // namespace vmmd_test
