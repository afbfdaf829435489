#!/usr/bin/env bash
# Checks that the manual pages are the one reference for the programs' command lines:
#   - the SYNOPSIS of ZraPack.1 and of ZraUnpack.1 lists exactly the forms their
#     DESCRIPTION describes, one tagged paragraph each;
#   - every ZraPack and ZraUnpack command line shown in the documents fits a SYNOPSIS
#     line: as many arguments, each switch (/E, /L, /F) the same, case ignored;
#   - every zra command line shown names a command of zra.1's SYNOPSIS, and every
#     option it gives is one zra.1 names.
# Command lines are taken from shell blocks (```sh, ```console: its `$ ` lines),
# from `$ ` lines of any block and from inline code in Markdown, and from the `$ `
# lines and quoted literals of the rendered pages. A word in capitals or in angle
# brackets stands for any argument, as an argument of the page does.
#
# Usage: tests/package/man_synopsis.sh MANDIR DOCUMENT...
#   MANDIR holds ZraPack.1, ZraUnpack.1 and zra.1; the documents are Markdown files
#   or manual pages (*.1).
# Needs mandoc and perl. Exits 1 and names each mismatch.
set -euo pipefail

[[ $# -ge 2 ]] || {
  echo "usage: $0 MANDIR DOCUMENT..." >&2
  exit 2
}
exec perl -CSD -e '
use strict;
use warnings;

my ($mandir, @documents) = @ARGV;
my $status = 0;
sub complain { print STDERR "$_[0]\n"; $status = 1; }

# A page as mandoc renders it, with each underlined (argument) character marked by
# \x01 and each bold one by \x02.
sub render {
  my ($page) = @_;
  open(my $in, "-|", "mandoc", "-T", "ascii", "-O", "width=300", $page) or die "mandoc: $!\n";
  local $/;
  my $text = <$in>;
  close($in) or die "mandoc $page failed\n";
  $text =~ s/_\x08(.)/\x01$1/g;
  $text =~ s/(.)\x08\1/\x02$1/g;
  return $text;
}
sub plain { my ($s) = @_; $s =~ tr/\x01\x02//d; return $s; }

# The lines of one section of a rendered page.
sub section {
  my ($text, $name) = @_;
  my (@lines, $on);
  for my $line (split /\n/, $text) {
    if ($line =~ /^\S/) { $on = plain($line) eq $name; next; }
    push @lines, $line if $on;
  }
  return @lines;
}

# A rendered line as a form: words blank-separated, arguments as <word>.
sub form {
  my ($line) = @_;
  my @words = grep { length } split /\s+/, $line;
  return join " ", map { /\x01/ ? "<" . plain($_) . ">" : plain($_) } @words;
}
# Whether every character of a rendered line is bold or underlined.
sub all_marked {
  my ($line) = @_;
  (my $s = $line) =~ s/^\s+|\s+$//g;
  return $s ne "" && $s =~ /^(?:[\x01\x02]\S|\s)+$/;
}

my (%forms, %commands, %pagetext);
for my $program ("ZraPack", "ZraUnpack", "zra") {
  my $page = "$mandir/$program.1";
  -f $page or do { complain("$page: missing"); next; };
  my $text = render($page);
  $pagetext{$program} = plain($text);
  my @synopsis = grep { /\S/ } section($text, "SYNOPSIS");
  @synopsis or do { complain("$page: no SYNOPSIS"); next; };
  if ($program eq "zra") {
    for (@synopsis) {
      my @w = split " ", form($_);
      $commands{$w[1]} = 1 if @w > 1 && $w[1] !~ /^[<-]/;
    }
    next;
  }
  my @lines = map { form($_) } @synopsis;
  $forms{$program} = [@lines];
  # The tagged paragraphs of DESCRIPTION: a line of the program name and its
  # arguments and switches alone, at the paragraph indent.
  my @heads = map { form($_) }
    grep { /^ {5}\x02/ && all_marked($_) && plain($_) =~ /^\s*\Q$program\E(\s|$)/ }
    section($text, "DESCRIPTION");
  my %heads = map { $_ => 1 } @heads;
  my %lines = map { $_ => 1 } @lines;
  $heads{$_} or complain("$page: the SYNOPSIS line \"$_\" has no paragraph in DESCRIPTION") for @lines;
  $lines{$_} or complain("$page: DESCRIPTION describes \"$_\", which the SYNOPSIS lacks") for @heads;
}

sub placeholder { return $_[0] =~ /^<[^<>]+>$/ || $_[0] =~ /^[A-Z][A-Z0-9_.]*[A-Z0-9](\.\.\.)?$/; }
sub switch { return $_[0] =~ m{^/[A-Za-z]$}; }

# Whether the arguments fit one form: as many, and each switch the same.
sub fits {
  my ($form, @args) = @_;
  my @want = split " ", $form;
  shift @want;
  return 0 unless @want == @args;
  for my $i (0 .. $#want) {
    my ($w, $a) = ($want[$i], $args[$i]);
    if ($w =~ /^<.*>$/) { return 0 if switch($a); }
    else { return 0 unless lc($w) eq lc($a) && !placeholder($a); }
  }
  return 1;
}

my $shown = 0;
sub check_line {
  my ($where, $text) = @_;
  for my $piece (split /\s*(?:\|\||&&|\||;)\s*/, $text) {
    my @tokens = grep { length } split /\s+/, $piece;
    shift @tokens if @tokens && $tokens[0] eq "\$";
    my ($at) = grep { (my $t = $tokens[$_]) =~ s{^.*/}{}; $t =~ s/\.exe$//; $t =~ /^(ZraPack|ZraUnpack|zra)$/ } 0 .. $#tokens;
    next unless defined $at;
    (my $program = $tokens[$at]) =~ s{^.*/}{};
    $program =~ s/\.exe$//;
    my @args;
    for my $t (@tokens[$at + 1 .. $#tokens]) {
      last if $t =~ /^#/ || ($t =~ /^\d*[<>]/ && !placeholder($t));
      push @args, $t;
    }
    next unless @args;
    next if $program ne "zra" && $args[0] eq "for";    # the banner, not a command line
    $shown++;
    my $line = join " ", $program, @args;
    if ($program ne "zra") {
      next unless $forms{$program};
      grep { fits($_, @args) } @{ $forms{$program} } or
        complain("$where: \"$line\" fits no SYNOPSIS line of $program.1");
      next;
    }
    my @rest = @args;
    shift @rest while @rest && $rest[0] =~ /^(-q|--quiet)$/;
    next unless @rest;
    my $command = $rest[0];
    if ($command =~ /^-/) {
      $command =~ /^(--help|--version)$/ or complain("$where: \"$line\": zra.1 names no option $command before a command");
      next;
    }
    unless (placeholder($command) || $commands{$command}) {
      complain("$where: \"$line\": $command is no command of zra.1\x27s SYNOPSIS");
      next;
    }
    for my $option (grep { /^-[A-Za-z0-9-]/ } @rest) {
      (my $name = $option) =~ s/=.*//;
      $pagetext{zra} =~ /(?<![\w-])\Q$name\E(?![\w-])/ or
        complain("$where: \"$line\": zra.1 names no option $name");
    }
  }
}

for my $document (@documents) {
  if ($document =~ /\.\d$/) {
    my $n = 0;
    for my $line (split /\n/, plain(render($document))) {
      $n++;
      check_line("$document (rendered line $n)", $1) if $line =~ /^\s*\$ (.*)$/;
      check_line("$document (rendered line $n)", $1) while $line =~ /`([^\x27`]+)\x27/g;
    }
    next;
  }
  open(my $in, "<", $document) or die "$document: $!\n";
  my ($block, $n) = (undef, 0);
  while (my $line = <$in>) {
    $n++;
    chomp $line;
    if ($line =~ /^\s*```\s*(\w*)/) { $block = defined $block ? undef : $1; next; }
    if (defined $block) {
      if ($line =~ /^\s*\$ (.*)$/) { check_line("$document:$n", $1); }
      elsif ($block =~ /^(sh|bash|shell)$/) { check_line("$document:$n", $line); }
      next;
    }
    check_line("$document:$n", $1) while $line =~ /`([^`]+)`/g;
  }
}

$shown or complain("no command line found in " . join(" ", @documents));
print "The manual pages\x27 SYNOPSIS lines hold all $shown command lines shown in " .
  scalar(@documents) . " documents\n" unless $status;
exit $status;
' "$@"
