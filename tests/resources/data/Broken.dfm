object Broken: TBroken
  Left = 1
