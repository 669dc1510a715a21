// Generic credentials as items of the freedesktop Secret Service, through libsecret.
//
// Each credential is one item in the default collection, found by its "target" attribute
// under a schema of our own. Calls run on a private main context of the calling thread, so
// that any thread of the blocking pool may use the store at once, and a deadline cancels a
// call that gets no answer.

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include <string>

#include "secrets/credential_store.h"

namespace kavrel::secrets {
namespace {

// Long enough for a first call that starts the keyring through bus activation; short
// enough that a configuration request on a machine with a hung bus still answers.
constexpr guint kAnswerTimeoutMs = 3000;
// A cancelled call normally ends at once; one that does not is left behind.
constexpr guint kCancelGraceMs = 1000;

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "org.kavrel.GenericCredential",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

struct Reply {
    GAsyncResult* result = nullptr;
};

void on_reply(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Reply*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// The calls of one credential operation, all under one deadline.
class Exchange {
  public:
    Exchange() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        deadline_ = g_timeout_source_new(kAnswerTimeoutMs);
        g_source_set_callback(deadline_, &Exchange::on_deadline, this, nullptr);
        g_source_attach(deadline_, context_);
    }

    ~Exchange() {
        g_source_destroy(deadline_);
        g_source_unref(deadline_);
        if (give_up_) {
            g_source_destroy(give_up_);
            g_source_unref(give_up_);
        }
        g_main_context_pop_thread_default(context_);
        // A call still running holds its own references to these.
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // Where the next call delivers its reply. When a call is abandoned its reply is leaked on
    // purpose: the call may still write into it.
    Reply* next_reply() {
        reply_ = new Reply;
        return reply_;
    }

    // Runs the context until the last call started with next_reply() answers. Gives its
    // result (owned by the caller) or nothing when the call was abandoned.
    GAsyncResult* wait() {
        while (!reply_->result && !abandoned_) g_main_context_iteration(context_, TRUE);
        if (abandoned_) return nullptr;
        GAsyncResult* result = reply_->result;
        delete reply_;
        reply_ = nullptr;
        return result;
    }

    // The text for a call that failed with `error` (consumed), or that was abandoned.
    std::string failure(GError* error) const {
        std::string text;
        if (timed_out_) {
            text = "the secret service did not answer in time";
        } else if (error) {
            text = error->message;
        } else {
            text = "the secret service gave no answer";
        }
        if (error) g_error_free(error);
        return text;
    }

  private:
    static gboolean on_deadline(gpointer data) {
        auto* self = static_cast<Exchange*>(data);
        self->timed_out_ = true;
        g_cancellable_cancel(self->cancellable_);
        self->give_up_ = g_timeout_source_new(kCancelGraceMs);
        g_source_set_callback(self->give_up_, &Exchange::on_give_up, self, nullptr);
        g_source_attach(self->give_up_, self->context_);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_give_up(gpointer data) {
        static_cast<Exchange*>(data)->abandoned_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* deadline_ = nullptr;
    GSource* give_up_ = nullptr;
    Reply* reply_ = nullptr;
    bool timed_out_ = false;
    bool abandoned_ = false;
};

// A connection of the shared session bus ends the whole process when the bus goes away, once
// its main context runs; the daemon must outlive a desktop session's bus.
Result<void> open_bus(Exchange& exchange) {
    g_bus_get(G_BUS_TYPE_SESSION, exchange.cancellable(), on_reply, exchange.next_reply());
    GAsyncResult* result = exchange.wait();
    if (!result) return fail(exchange.failure(nullptr));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_object_unref(result);
    if (!bus) return fail(exchange.failure(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return {};
}

// Drops the cached service connection after a failure, so that the next call starts afresh
// (the keyring may have been restarted meanwhile).
void forget_service() {
    secret_service_disconnect();
}

class TargetAttributes {
  public:
    explicit TargetAttributes(std::string_view target)
        : target_(target), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("target"), target_.data());
    }
    ~TargetAttributes() { g_hash_table_unref(table_); }
    TargetAttributes(const TargetAttributes&) = delete;
    TargetAttributes& operator=(const TargetAttributes&) = delete;

    GHashTable* get() const { return table_; }

  private:
    std::string target_;
    GHashTable* table_;
};

}  // namespace

Result<void> write_credential(std::string_view target, std::string_view user_name,
                              std::string_view secret) {
    Exchange exchange;
    if (auto opened = open_bus(exchange); !opened) return fail("secret service: " + opened.error());

    TargetAttributes attributes(target);
    std::string label = std::string(user_name) + " (" + std::string(target) + ")";
    // The value's memory is wiped by libsecret when released.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    secret_password_storev_binary(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, exchange.cancellable(), on_reply,
                                  exchange.next_reply());
    GAsyncResult* result = exchange.wait();
    secret_value_unref(value);

    GError* error = nullptr;
    if (result) {
        bool stored = secret_password_store_finish(result, &error);
        g_object_unref(result);
        if (stored) return {};
    }
    std::string text = exchange.failure(error);
    forget_service();
    spdlog::debug("secret service: storing {} failed: {}", target, text);
    return fail("secret service: " + text);
}

std::optional<std::string> read_credential(std::string_view target) {
    Exchange exchange;
    if (auto opened = open_bus(exchange); !opened) {
        spdlog::debug("secret service: reading {} failed: {}", target, opened.error());
        return std::nullopt;
    }

    TargetAttributes attributes(target);
    secret_password_lookupv(credential_schema(), attributes.get(), exchange.cancellable(), on_reply,
                            exchange.next_reply());
    GAsyncResult* result = exchange.wait();

    GError* error = nullptr;
    SecretValue* value = nullptr;
    if (result) {
        value = secret_password_lookup_binary_finish(result, &error);
        g_object_unref(result);
    }
    if (!value) {
        if (!result || error) {
            std::string text = exchange.failure(error);
            forget_service();
            spdlog::debug("secret service: reading {} failed: {}", target, text);
        }
        return std::nullopt;
    }
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    std::optional<std::string> secret;
    if (bytes && size > 0) secret.emplace(bytes, size);
    secret_value_unref(value);
    return secret;
}

Result<void> delete_credential(std::string_view target) {
    Exchange exchange;
    if (auto opened = open_bus(exchange); !opened) return fail("secret service: " + opened.error());

    TargetAttributes attributes(target);
    secret_password_clearv(credential_schema(), attributes.get(), exchange.cancellable(), on_reply,
                           exchange.next_reply());
    GAsyncResult* result = exchange.wait();

    GError* error = nullptr;
    if (result) {
        secret_password_clear_finish(result, &error);  // false without error: nothing to remove
        g_object_unref(result);
        if (!error) return {};
    }
    std::string text = exchange.failure(error);
    forget_service();
    spdlog::debug("secret service: removing {} failed: {}", target, text);
    return fail("secret service: " + text);
}

}  // namespace kavrel::secrets
