// zor-stacks-rust-target: Rust threads that block at known depths, through generic methods, closures and the
// standard library's inlined layers, for the stack tests to compare with gdb. It writes "thread NAME TID" for each
// thread and then "ready", and runs until its standard input ends.
use std::io::{BufRead, Write};
use std::sync::atomic::{compiler_fence, Ordering};
use std::sync::mpsc;
use std::sync::{Arc, Barrier};
use std::thread;
use std::time::Duration;

fn thread_id() -> String {
    // "/proc/thread-self" links to "PID/task/TID".
    let link = std::fs::read_link("/proc/thread-self").expect("no /proc/thread-self");
    link.file_name().unwrap().to_string_lossy().into_owned()
}

fn announce(name: &str, started: &Barrier) {
    println!("thread {} {}", name, thread_id());
    std::io::stdout().flush().unwrap();
    started.wait();
}

#[inline(never)]
fn sleep_c() {
    loop {
        thread::sleep(Duration::from_secs(86400));
    }
}

#[inline(never)]
fn sleep_b() {
    sleep_c();
    // Keeps the call from being a tail call, which would leave no frame for this function.
    compiler_fence(Ordering::SeqCst);
}

#[inline(never)]
fn sleep_a() {
    sleep_b();
    // Keeps the call from being a tail call, which would leave no frame for this function.
    compiler_fence(Ordering::SeqCst);
}

struct Holder<T> {
    value: T,
}

impl<T: Clone> Holder<T> {
    #[inline(never)]
    fn wait(&self, receiver: &mpsc::Receiver<u32>) -> T {
        let _ = receiver.recv();
        self.value.clone()
    }
}

fn main() {
    let started = Arc::new(Barrier::new(4));
    let (sender, receiver) = mpsc::channel::<u32>();

    let barrier = started.clone();
    let sleeper = thread::Builder::new().name("rust-sleep".into()).spawn(move || {
        announce("rust-sleep", &barrier);
        sleep_a();
    });
    let barrier = started.clone();
    let waiter = thread::Builder::new().name("rust-channel".into()).spawn(move || {
        announce("rust-channel", &barrier);
        let holder = Holder { value: 7u64 };
        holder.wait(&receiver)
    });
    let barrier = started.clone();
    let parker = thread::Builder::new().name("rust-park".into()).spawn(move || {
        announce("rust-park", &barrier);
        loop {
            thread::park();
        }
    });
    started.wait();
    println!("ready");
    std::io::stdout().flush().unwrap();

    let mut line = String::new();
    let stdin = std::io::stdin();
    while stdin.lock().read_line(&mut line).map(|read| read > 0).unwrap_or(false) {
        line.clear();
    }
    drop(sender);
    let _ = waiter.map(|handle| handle.join());
    // The sleeping and parked threads end with the process.
    drop(sleeper);
    drop(parker);
}
